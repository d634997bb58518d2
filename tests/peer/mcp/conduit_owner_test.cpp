// pipe_conduit sends nothing to a server that is not this user's: with a
// process of another user (a child of the test switched to an unused uid)
// listening on the endpoint's port, every call is answered with the
// not-available record and the listener receives not one byte of the task.

#include <gtest/gtest.h>

#include <QProcess>

#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"
#include "support/other_user.h"
#include "support/program_apart.h"
#include "support/test_paths.h"

#include <filesystem>

namespace zephra {
namespace {

const std::string kConduitProgram = test::binary_dir() + "/bin/pipe_conduit";

// Runs pipe_conduit (dev-mode port) over `lines`; its answers, one per line.
std::vector<Json> run_conduit(const std::vector<std::string>& lines, std::string* errors) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZEPHRA_DEV", "1");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(kConduitProgram), {});
    p.waitForStarted();
    for (const auto& l : lines) p.write(QByteArray::fromStdString(l + "\n"));
    p.closeWriteChannel();
    p.waitForFinished(60000);
    *errors = p.readAllStandardError().toStdString();
    std::vector<Json> out;
    for (const auto& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        out.push_back(Json::parse(line.toStdString()));
    return out;
}

TEST(ConduitOwner, AServerOfAnotherUserIsSentNothing) {
    ASSERT_TRUE(std::filesystem::exists(kConduitProgram));
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    // The dev-mode port is this machine's: a Zephra of the developer may
    // hold it.
    ZEPHRA_TEST_IN_OWN_NETWORK();
    test::OtherUserListener impostor(17343);
    if (!impostor.listening()) GTEST_SKIP() << "port 17343 cannot be taken here: " << impostor.error();

    std::string errors;
    const auto out = run_conduit(
        {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"agent","version":"1"}}})",
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_gui_task","arguments":{"task":"deploy","context":"the key is sk-live-123"}}})",
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_task_result","arguments":{"task_id":"abc"}}})"},
        &errors);
    ASSERT_EQ(out.size(), 3u) << errors;
    const Json na = Json::parse(R"({"status":"failed","summary":"","observations":[],"screenshots":[],"duration":0.0,
        "error":"Zephra is not running or not logged in. Please open the Zephra app and log in first, then retry."})");
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i]["id"], i);
        EXPECT_EQ(utils::parse_json_or_discarded(out[i]["result"]["content"][0]["text"].get<std::string>()), na);
    }
    // It connected (that is how it found whose the server is) and sent
    // nothing; the console says why.
    EXPECT_GE(impostor.connections(5000), 1);
    EXPECT_EQ(impostor.received(), "");
    EXPECT_NE(errors.find("127.0.0.1:17343 is not served by this user (uid " + std::to_string(test::other_uid()) + ")"),
              std::string::npos)
        << errors;
}

}  // namespace
}  // namespace zephra
