// The account's readers of what the identity provider hands over: access
// tokens and their claims, the user record.

#include "readers.h"

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include <QByteArray>

namespace zephra::fuzz {

void feed_account_token(std::string_view bytes) {
    // A token as given; claims, also sealed into a token of their own; a
    // user record.
    const auto pieces = split_pieces(bytes, 3);
    const QByteArray claims_b64 = QByteArray::fromStdString(pieces[1]).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const std::string sealed = "eyJhbGciOiJub25lIn0." + claims_b64.toStdString() + ".sig";
    std::optional<Json> userinfo;
    try {
        userinfo = utils::parse_json_limited(pieces[2]);
    } catch (const Json::parse_error&) {
    }
    for (const std::string& token : {pieces[0], sealed}) {
        (void)auth::_looks_like_jwt(token);
        (void)auth::_identity_from_jwt(auth::_jwt_claims(token));
        (void)auth::_token_exp(token);
        (void)auth::_is_expired(token, 60);
        (void)auth::_is_expired(token, -5);
        (void)auth::_resolve_identity(token, userinfo, "user", "");
    }
    if (userinfo) (void)auth::detail::expiry_from(*userinfo);
}

}  // namespace zephra::fuzz
