#include "app/tools/web/link_launch.h"

#include "app/platform/link_launch.h"
#include <QRegularExpression>
#include <QString>

namespace zephra::tools {

std::string LinkLaunchTool::description() const {
    return "Open a web page (an http or https URL) in the user's default web browser.\n"
           "- Use this whenever the user should see or work with a web page in the browser.\n"
           "- Do not start a named browser through shell_run, and do not search for one in the GUI.\n"
           "- A URL without a scheme is opened as https.";
}

Json LinkLaunchTool::input_schema() const {
    Json url = Json::object();
    url["type"] = "string";
    url["description"] = "The http(s) URL to open, e.g. 'https://example.com/docs'.";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json{{"url", std::move(url)}};
    schema["required"] = Json::array({"url"});
    return schema;
}

ToolResult LinkLaunchTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const std::string url = normalize_http_url(text_arg(input_data, "url"));
    if (url.empty()) return failed_call(shared_state, "Error: url is required");
    // normalize_http_url puts "https://" in front of anything without an
    // http(s) scheme, other schemes included; those are refused here.
    static const QRegularExpression other_scheme(QStringLiteral("^https://[A-Za-z][A-Za-z0-9+.-]*://"));
    static const QRegularExpression web_scheme(QStringLiteral("^https://https?://"),
                                               QRegularExpression::CaseInsensitiveOption);
    const QString q = QString::fromStdString(url);
    if (other_scheme.match(q).hasMatch() && !web_scheme.match(q).hasMatch())
        return failed_call(shared_state, "Error: only http and https URLs can be opened, got: " + url.substr(8));
    return _format_open_result(url);
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(link_launch, zephra::tools::LinkLaunchTool)
