// The chat column with real rows: a stored conversation drawn as the rows it
// holds (grabbed as a picture), the welcome layout and input width, and real
// turns through the chat worker against the loopback fake gateway: a plain
// reply, a two-tool round, a stop and "continue", a send with a pasted
// image whose temporary file is gone afterwards, and sends whose picture
// cannot be prepared.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QThread>

#include <QElapsedTimer>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include <cstdlib>

#include "app/data/storage.h"
#include "app/data/todos.h"
#include "support/gateway_fixture.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/message_widget.h"
#include "ui/app_entry.h"
#include "support/event_wait.h"

using namespace zephra;
using namespace zephra::ui;
using namespace zephra::test;

namespace {

Json final_event(Json content_list) {
    return Json{{"content_list", std::move(content_list)}, {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}};
}
// The gateway streams each call (start, argument pieces, end) before "final".
std::vector<std::string> tool_events(const std::string& id, const std::string& name, const Json& input) {
    const std::string args = utils::dump_text(input);
    return {sse("tool_use_start", {{"id", id}, {"name", name}}),
            sse("tool_use_input_delta", {{"id", id}, {"partial_json", args.substr(0, 5)}}),
            sse("tool_use_input_delta", {{"id", id}, {"partial_json", args.substr(5)}}),
            sse("tool_use_end", {{"id", id}, {"name", name}, {"input", input}})};
}
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ChatColumn : GatewayFixture {
    TempDir data{"conv"};
    std::unique_ptr<ConversationStore> store;
    std::unique_ptr<QWidget> window;
    ChatWidget* chat = nullptr;

    void SetUp() override {
        GatewayFixture::SetUp();
        set_conv_file(data / "conversations.data");
        todos::set_todos_dir(data / "todos");
        store = std::make_unique<ConversationStore>();
        prepare_application(*qApp);  // the look the program gives every window
        window = std::make_unique<QWidget>();
        window->resize(1000, 800);
        chat = new ChatWidget(window.get());
        chat->resize(1000, 800);
        chat->bind(store.get());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        net_hooks().api_base = [this] { return fake.url(); };
        fake.on("POST", "/api/v1/memory/list", {Reply::envelope({{"entries", Json::array()}})});
    }
    void TearDown() override {
        // Stopped turns end on their own; let them before the column goes.
        if (chat) {
            EXPECT_TRUE(wait_until([&] { return chat->orphaned_worker_count() == 0; }, 15000));
        }
        window.reset();
        store.reset();
        set_conv_file({});
        todos::set_todos_dir({});
        GatewayFixture::TearDown();
    }
    void point_at_fake() {
        fake.start();
        write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
    }
    std::shared_ptr<Conversation> new_conv() {
        auto c = store->create_conversation("Untitled", "task");
        chat->load_conversation(c);
        return c;
    }
    void send(const QString& text) {
        chat->input()->line_edit->setPlainText(text);
        chat->_on_send();
    }
    bool idle(const std::shared_ptr<Conversation>& c) { return !chat->state(QString::fromStdString(c->id)).is_sending; }
    template <class T>
    QList<T*> rows_of() const {
        QList<T*> out;
        for (QWidget* w : chat->message_rows())
            if (auto* t = qobject_cast<T*>(w)) out << t;
        return out;
    }
};

}  // namespace

TEST_F(ChatColumn, StoredConversationDrawsItsRowsAndGroups) {
    auto c = store->create_conversation("Demo", "task");
    const Json script = {{"script", "click(10, 20)\n# note\n\ntype(\"hello world\")\nscroll(0, -5)\nunknown(1)"}};
    c->messages = Json::array({
        Json{{"role", "user"}, {"content", "Show me the config"}},
        Json{{"role", "assistant"},
             {"content", ""},
             {"tool_calls", Json::array({Json{{"id", "t1"}, {"name", "doc_open"}, {"input", "{\"file_path\": \"/a\"}"},
                                              {"result", "ok"}},
                                         Json{{"id", "t2"}, {"name", "screen_errand"}, {"input", utils::dump_text(script)},
                                              {"result", "done"}}})}},
        Json{{"role", "assistant"},
             {"content", "## Result\n\nSee [docs](https://example.com).\n\n```cpp\nint a = 1;\nint b = 2;\n```\n\n"
                         "| k | v |\n|---|---|\n| a | 1 |\n"}},
        Json{{"role", "assistant"}, {"content", ""}},
        Json{{"role", "system"}, {"content", "ignored"}},
        Json{{"role", "user"}, {"content", ""}, {"attachments", Json::array({Json{{"type", "image"}, {"url", "/nope.png"}, {"name", "x"}}})}},
        Json{{"role", "assistant"}, {"content", "Second group"}},
    });
    store->save();
    chat->load_conversation(c);
    QApplication::processEvents();

    const QList<QWidget*> rows = chat->message_rows();
    QStringList kinds;
    for (QWidget* w : rows) kinds << w->metaObject()->className();
    EXPECT_EQ(kinds, (QStringList{"zephra::ui::MessageBubble", "zephra::ui::ToolCallWidget",
                                  "zephra::ui::MessageBubble", "zephra::ui::AssistantGroupFooter", "QFrame",
                                  "zephra::ui::MessageBubble", "zephra::ui::AssistantGroupFooter"}));
    auto* tools = qobject_cast<ToolCallWidget*>(rows[1]);
    ASSERT_NE(tools, nullptr);
    // The doc_open chip, then one step line per known script action.
    QStringList steps;
    for (QWidget* w : tools->items())
        if (auto* l = qobject_cast<_GuiActionLine*>(w)) steps << l->text_label()->text();
    EXPECT_EQ(steps, (QStringList{QString::fromUtf8("🖥 click"), QString::fromUtf8("🖥 type \"hello world\""),
                                  QString::fromUtf8("🖥 scroll ↑5")}));
    EXPECT_EQ(tools->summary_text(), "[Used tool: doc_open]");
    // The first group's copy text: tool summary and Markdown source.
    auto* footer = qobject_cast<AssistantGroupFooter*>(rows[3]);
    ASSERT_NE(footer, nullptr);
    QTest::mouseClick(footer->copy_button(), Qt::LeftButton, {}, QPoint(9, 9));
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith("[Used tool: doc_open]\n\n## Result"));
    // The avatar shows on the tool row that opens the group, not on the text row after it.
    auto* md = qobject_cast<MessageBubble*>(rows[2]);
    EXPECT_TRUE(md->body_label->text().contains("<table"));
    EXPECT_FALSE(tools->findChild<AvatarLabel*>() == nullptr);
    EXPECT_EQ(md->findChild<AvatarLabel*>(), nullptr);

    const QImage shot = window->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    shot.save(QString::fromStdString((data / "stored_conversation.png").string()));
    EXPECT_FALSE(chat->empty_title()->isVisible());
}

TEST_F(ChatColumn, WelcomeLayoutCentresTheInputAt80Percent) {
    auto c = new_conv();
    QApplication::processEvents();
    EXPECT_TRUE(chat->empty_title()->isVisible());
    EXPECT_FALSE(chat->scroll_area()->isVisible());
    EXPECT_EQ(chat->input_center()->width(), 800);
    EXPECT_EQ(chat->attachment_bar()->side_insets().left(), 100);
    EXPECT_EQ(chat->attachment_bar()->side_insets().right(), 100);
    chat->resize(300, 800);
    QApplication::processEvents();
    EXPECT_EQ(chat->input_center()->width(), 320);
    EXPECT_EQ(chat->attachment_bar()->side_insets().left(), 40);
    (void)c;
}

TEST_F(ChatColumn, PlainReplyAndATwoToolRoundAreStoredAsDisplayRecords) {
    TempDir work("files");
    write_file(work / "notes.txt", "alpha\n");
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Hello "), sse("text_delta", "**there**"),
                            sse("final", final_event(Json::array({text_block("Hello **there**")})))}),
             Reply::stream(concat(
                 {{sse("text_delta", "Let me look.")},
                  tool_events("t1", "doc_open", {{"file_path", (work / "notes.txt").string()}}),
                  tool_events("t2", "dir_listing", {{"absoluteDirPath", work.path().string()}}),
                  {sse("final", final_event(Json::array(
                                    {text_block("Let me look."),
                                     tool_block("t1", "doc_open", {{"file_path", (work / "notes.txt").string()}}),
                                     tool_block("t2", "dir_listing", {{"absoluteDirPath", work.path().string()}})})))}})),
             Reply::stream({sse("text_delta", "It says alpha."),
                            sse("final", final_event(Json::array({text_block("It says alpha.")})))})});
    point_at_fake();
    auto c = new_conv();
    QString title;
    QObject::connect(chat, &ChatWidget::title_changed, [&](const QString&, const QString& t) { title = t; });
    send("hi   there\n\nfriend");
    EXPECT_EQ(chat->input()->button_mode(), "stop");
    ASSERT_TRUE(wait_until([&] { return idle(c); }, 30000));
    EXPECT_EQ(title, "hi there friend");
    EXPECT_EQ(c->messages, Json::array({Json{{"role", "user"}, {"content", "hi   there\n\nfriend"}},
                                        Json{{"role", "assistant"}, {"content", "Hello **there**"}}}));
    auto bubbles = rows_of<MessageBubble>();
    ASSERT_EQ(bubbles.size(), 2);
    EXPECT_EQ(bubbles[1]->body_label->text(), _markdown_to_html("Hello **there**"));

    send("what is in notes?");
    ASSERT_TRUE(wait_until([&] { return idle(c); }, 30000));
    ASSERT_EQ(c->messages.size(), 5u) << c->messages.dump(1);
    const Json& round = c->messages[3];
    EXPECT_EQ(round["content"], "Let me look.");
    ASSERT_EQ(round["tool_calls"].size(), 2u);
    EXPECT_EQ(round["tool_calls"][0]["id"], "t1");
    EXPECT_EQ(round["tool_calls"][0]["name"], "doc_open");
    EXPECT_NE(round["tool_calls"][0]["result"].get<std::string>().find("alpha"), std::string::npos);
    EXPECT_EQ(round["tool_calls"][1]["name"], "dir_listing");
    EXPECT_EQ(c->messages[4], (Json{{"role", "assistant"}, {"content", "It says alpha."}}));
    // What was saved is what is shown after a reload.
    ConversationStore reread;
    EXPECT_EQ(reread.get_conversation(c->id)->messages, c->messages);
    EXPECT_EQ(chat->input()->button_mode(), "send");
}

// A call that failed ends with the failed mark, decided by what the tool
// layer reported (a command with a non-zero exit, a tool that does not
// exist), a call that worked with the tick; the mark is stored with the
// round and shown again when the conversation is drawn anew. Outside
// developer mode the mark is what the user sees of the failure.
TEST_F(ChatColumn, FailedToolCallsEndWithTheFailedMark) {
    const Json ls = {{"command", "ls /no/such/dir"}};
    const Json echo = {{"command", "echo fine"}};
    fake.on("POST", kStreamPath,
            {Reply::stream(concat({tool_events("t1", "shell_run", ls), tool_events("t2", "shell_run", echo),
                                   tool_events("t3", "no_such_tool", Json{{"x", 1}}),
                                   {sse("final", final_event(Json::array(
                                                     {tool_block("t1", "shell_run", ls),
                                                      tool_block("t2", "shell_run", echo),
                                                      tool_block("t3", "no_such_tool", Json{{"x", 1}})})))}})),
             Reply::stream({sse("text_delta", "Done."), sse("final", final_event(Json::array({text_block("Done.")})))})});
    point_at_fake();
    auto c = new_conv();
    send("run them");
    ASSERT_TRUE(wait_until([&] { return idle(c); }, 30000));
    const QString tick = QString::fromUtf8("✓"), cross = QString::fromUtf8("✗");
    const std::vector<std::pair<QString, QString>> wanted = {{"t1", cross}, {"t2", tick}, {"t3", cross}};
    auto check_marks = [&](const char* when) {
        SCOPED_TRACE(when);
        auto rows = rows_of<ToolCallWidget>();
        ASSERT_EQ(rows.size(), 1);
        for (const auto& [id, mark] : wanted) {
            _ToolChip* chip = rows[0]->chip(id);
            ASSERT_NE(chip, nullptr) << id.toStdString();
            EXPECT_EQ(chip->status_glyph->text(), mark) << id.toStdString();
            EXPECT_TRUE(chip->status_glyph->isVisibleTo(chat)) << id.toStdString();
            EXPECT_TRUE(chip->result_label->text().isEmpty()) << id.toStdString();  // not developer mode
        }
    };
    check_marks("live");
    const Json& round = c->messages[1];
    ASSERT_EQ(round["tool_calls"].size(), 3u) << c->messages.dump(1);
    EXPECT_EQ(round["tool_calls"][0].value("failed", false), true);
    EXPECT_FALSE(round["tool_calls"][1].contains("failed"));
    EXPECT_EQ(round["tool_calls"][2].value("failed", false), true);
    EXPECT_NE(round["tool_calls"][0]["result"].get<std::string>().find("(exit code: 2)"), std::string::npos);

    auto other = store->create_conversation("Other", "task");
    chat->load_conversation(other);
    chat->load_conversation(c);
    ASSERT_TRUE(wait_until([&] { return rows_of<ToolCallWidget>().size() == 1; }, 5000));
    check_marks("drawn again");
}

TEST_F(ChatColumn, StopDuringTheSecondToolThenContinue) {
    // The second call runs a while: the stop lands while it runs.
    TempDir work("files");
    write_file(work / "a.txt", "first\n");
    fake.on("POST", kStreamPath,
            {Reply::stream(concat({tool_events("a", "doc_open", {{"file_path", (work / "a.txt").string()}}),
                                   tool_events("b", "shell_run", {{"command", "sleep 3"}}),
                                   {sse("final", final_event(Json::array(
                                                     {tool_block("a", "doc_open", {{"file_path", (work / "a.txt").string()}}),
                                                      tool_block("b", "shell_run", {{"command", "sleep 3"}})})))}})),
             Reply::stream({sse("text_delta", "Continuing."),
                            sse("final", final_event(Json::array({text_block("Continuing.")})))})});
    point_at_fake();
    auto c = new_conv();
    send("run it");
    const QString id = QString::fromStdString(c->id);
    ASSERT_TRUE(wait_until([&] { return chat->state(id).pending_tool_calls.size() == 2 &&
                                 !chat->state(id).pending_tool_calls[0]["result"].is_null(); }, 30000))
        << c->messages.dump(1);
    chat->_on_cancel_clicked();
    chat->_on_cancel_clicked();  // a second click does nothing
    EXPECT_EQ(chat->input()->button_mode(), "continue");
    ASSERT_EQ(c->messages.size(), 2u);
    const Json& round = c->messages[1];
    EXPECT_EQ(round["content"], "");
    EXPECT_NE(round["tool_calls"][0]["result"].get<std::string>().find("first"), std::string::npos);
    EXPECT_EQ(round["tool_calls"][1]["result"], "(stopped)");
    auto notices = rows_of<SystemMessage>();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0]->label()->text(), "Stopped.");
    // An empty send continues without a new user record.
    chat->input()->line_edit->clear();
    chat->_on_send();
    ASSERT_TRUE(wait_until([&] { return idle(c) && c->messages.size() == 3u; }, 30000));
    EXPECT_EQ(c->messages[2], (Json{{"role", "assistant"}, {"content", "Continuing."}}));
    EXPECT_TRUE(rows_of<SystemMessage>().isEmpty());
}

// A call stopped while it runs never finished: its chip ends with the failed
// mark over the stop's notice, as the stored round says, and so again when
// the conversation is drawn anew.
TEST_F(ChatColumn, StoppedToolCallEndsWithTheFailedMark) {
    const Json slow = {{"command", "sleep 4; echo finished"}};
    fake.on("POST", kStreamPath,
            {Reply::stream(concat({tool_events("s1", "shell_run", slow),
                                   {sse("final", final_event(Json::array({tool_block("s1", "shell_run", slow)})))}}))});
    point_at_fake();
    auto c = new_conv();
    send("wait a while");
    const QString id = QString::fromStdString(c->id);
    ASSERT_TRUE(wait_until([&] { return chat->state(id).pending_tool_calls.size() == 1; }, 30000));
    auto running = rows_of<ToolCallWidget>();
    ASSERT_EQ(running.size(), 1);
    ASSERT_NE(running[0]->chip("s1"), nullptr);
    ASSERT_EQ(chat->input()->button_mode(), "stop");
    QTest::mouseClick(chat->input()->send_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return idle(c); }, 5000));

    ASSERT_EQ(c->messages.size(), 2u) << c->messages.dump(1);
    const Json& call = c->messages[1]["tool_calls"][0];
    EXPECT_EQ(call["result"], "(stopped)");
    EXPECT_EQ(call.value("failed", false), true);
    auto check_mark = [&](const char* when) {
        SCOPED_TRACE(when);
        auto rows = rows_of<ToolCallWidget>();
        ASSERT_EQ(rows.size(), 1);
        _ToolChip* chip = rows[0]->chip("s1");
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->status_glyph->text(), QString::fromUtf8("✗"));
        // Rows drawn anew show on a later turn of the event loop.
        EXPECT_TRUE(wait_until([&] { return chip->status_glyph->isVisibleTo(chat); }, 5000));
        EXPECT_EQ(chip->name_label->text(), "shell_run");
        EXPECT_NE(chip->status_label->text(), "done");
    };
    check_mark("live");
    auto notices = rows_of<SystemMessage>();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0]->label()->text(), "Stopped.");
    // What the file holds draws the same.
    ConversationStore reread;
    EXPECT_EQ(reread.get_conversation(c->id)->messages, c->messages);

    auto other = store->create_conversation("Other", "task");
    chat->load_conversation(other);
    chat->load_conversation(c);
    ASSERT_TRUE(wait_until([&] { return rows_of<ToolCallWidget>().size() == 1; }, 5000));
    check_mark("opened again");
}

TEST_F(ChatColumn, PastedImageIsSentAsAnInlineReferenceAndItsFileIsGone) {
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "A red square."),
                            sse("final", final_event(Json::array({text_block("A red square.")})))})});
    point_at_fake();
    auto c = new_conv();
    QImage img(16, 16, QImage::Format_RGB32);
    img.fill(Qt::red);
    const auto path = _save_clipboard_image_to_tmp(img);
    ASSERT_TRUE(path);
    chat->_on_image_pasted(*path);
    ASSERT_EQ(chat->attachment_bar()->attachments().size(), 1);
    EXPECT_TRUE(chat->attachment_bar()->attachments()[0]->name.startsWith("pasted-ovik_paste_"));
    send("");
    EXPECT_TRUE(chat->attachment_bar()->is_empty());
    ASSERT_TRUE(wait_until([&] { return idle(c); }, 30000));
    EXPECT_FALSE(QFileInfo::exists(*path));
    ASSERT_EQ(c->messages.size(), 2u);
    const Json& att = c->messages[0]["attachments"][0];
    EXPECT_EQ(att["type"], "image");
    EXPECT_TRUE(att["url"].get<std::string>().rfind("data:image/webp;base64,", 0) == 0);
    EXPECT_EQ(c->title, QFileInfo(*path).fileName().prepend("pasted-").toStdString());  // under 30 characters

    // A pasted picture taken off the strip is removed at once.
    const auto discarded = _save_clipboard_image_to_tmp(img);
    chat->_on_image_pasted(*discarded);
    AttachmentPtr a = chat->attachment_bar()->attachments()[0];
    emit chat->attachment_bar()->chip_for(a)->removed(a);
    EXPECT_FALSE(QFileInfo::exists(*discarded));
}

TEST_F(ChatColumn, SendFinishesOnTheConversationItWasSentFrom) {
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Got it."),
                            sse("final", final_event(Json::array({text_block("Got it.")})))})});
    point_at_fake();
    auto first = new_conv();
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::blue);
    chat->_on_image_pasted(*_save_clipboard_image_to_tmp(img));
    send("look");
    // Switch before the preparation on the pool reports back.
    auto second = store->create_conversation("Other", "task");
    chat->load_conversation(second);
    ASSERT_TRUE(wait_until([&] { return idle(first) && first->messages.size() == 2u; }, 30000));
    EXPECT_EQ(first->messages[0]["content"], "look");
    EXPECT_TRUE(second->messages.empty());
    EXPECT_EQ(chat->current_conversation(), second);
}

TEST_F(ChatColumn, AnErrorOfAHiddenConversationIsShownWhenItIsDisplayed) {
    fake.on("POST", kStreamPath, {Reply::with_status(400, "{\"detail\": \"bad request\"}")});
    point_at_fake();
    auto first = new_conv();
    send("go");
    auto second = store->create_conversation("Other", "task");
    chat->load_conversation(second);
    ASSERT_TRUE(wait_until([&] { return idle(first); }, 30000));
    EXPECT_TRUE(rows_of<SystemMessage>().isEmpty());
    chat->load_conversation(first);
    auto notices = rows_of<SystemMessage>();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0]->label()->text().startsWith("Error: "));
    EXPECT_EQ(notices[0]->objectName(), "system_message_error");
    // Shown once.
    chat->load_conversation(first);
    EXPECT_TRUE(rows_of<SystemMessage>().isEmpty());
}

// A send whose picture cannot be prepared stores nothing; its row and the
// reason stay on screen, in the conversation's first send as in a later one,
// so the text can be copied and sent again. After that a plain send is the
// conversation's first record.
TEST_F(ChatColumn, ASendWhoseAttachmentFailsKeepsItsTextAndTheReasonOnScreen) {
    struct Case {
        const char* what;
        const char* file;
        bool uploads;  // images go to the back end's upload endpoint instead of inline
        QString notice;
    };
    const Case cases[] = {
        {"the file removed after it was attached", "gone.png", false,
         "Error: Attachment upload failed (gone.png): No such file or directory"},
        {"the back end refusing the upload", "refused.png", true,
         "Error: Attachment upload failed (refused.png): 413 error"},
    };
    fake.on("POST", "/api/v1/file/upload", {Reply::with_status(413)});
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Sent."), sse("final", final_event(Json::array({text_block("Sent.")})))})});
    fake.start();
    write_file(map_file(), "{\"llm\": \"test\", \"upload\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
    backend::endpoint_map::reload();
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::green);
    struct InlineImagesOff {
        explicit InlineImagesOff(bool off) {
            if (off) ::setenv("OVIK_INLINE_IMAGES", "0", 1);
        }
        ~InlineImagesOff() { ::unsetenv("OVIK_INLINE_IMAGES"); }
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const InlineImagesOff uploads(k.uploads);
        const QString path = QString::fromStdString((data / k.file).string());
        auto send_with_picture = [&](const QString& text) {
            ASSERT_TRUE(img.save(path));
            chat->attachment_bar()->add(std::make_shared<Attachment>(Attachment{"image", path, k.file}));
            if (!k.uploads) QFile::remove(path);
            send(text);
        };
        auto c = new_conv();
        QApplication::processEvents();
        ASSERT_TRUE(chat->empty_title()->isVisible());
        ASSERT_FALSE(chat->scroll_area()->isVisible());

        send_with_picture("first words");
        ASSERT_TRUE(wait_until([&] { return idle(c) && !rows_of<SystemMessage>().isEmpty(); }, 30000));
        QApplication::processEvents();
        EXPECT_FALSE(chat->empty_title()->isVisible());
        EXPECT_TRUE(chat->scroll_area()->isVisible());
        // The input spans the column as in any conversation with rows.
        EXPECT_EQ(chat->input_center()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        EXPECT_EQ(chat->input_center()->maximumWidth(), 16777215);
        auto bubbles = rows_of<MessageBubble>();
        ASSERT_EQ(bubbles.size(), 1);
        EXPECT_EQ(bubbles[0]->raw_text(), "first words");
        EXPECT_TRUE(bubbles[0]->isVisible());
        auto notices = rows_of<SystemMessage>();
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0]->label()->text(), k.notice);
        EXPECT_TRUE(notices[0]->isVisible());
        EXPECT_EQ(chat->message_rows().indexOf(notices[0]), chat->message_rows().indexOf(bubbles[0]) + 1);
        EXPECT_TRUE(chat->input()->text().isEmpty());
        EXPECT_TRUE(chat->attachment_bar()->is_empty());
        EXPECT_EQ(chat->input()->button_mode(), "send");
        EXPECT_TRUE(c->messages.empty());
        EXPECT_TRUE(ConversationStore().get_conversation(c->id)->messages.empty());

        // A later send in the same situation: its row and reason under the first.
        send_with_picture("second try");
        ASSERT_TRUE(wait_until([&] { return idle(c) && rows_of<SystemMessage>().size() == 2; }, 30000));
        bubbles = rows_of<MessageBubble>();
        ASSERT_EQ(bubbles.size(), 2);
        EXPECT_EQ(bubbles[1]->raw_text(), "second try");
        EXPECT_EQ(rows_of<SystemMessage>()[1]->label()->text(), k.notice);
        EXPECT_TRUE(c->messages.empty());

        // Without the picture the send goes through and is the first record.
        send("first words");
        ASSERT_TRUE(wait_until([&] { return idle(c) && c->messages.size() == 2u; }, 30000));
        EXPECT_EQ(c->messages[0], (Json{{"role", "user"}, {"content", "first words"}}));
        EXPECT_EQ(ConversationStore().get_conversation(c->id)->messages, c->messages);
        EXPECT_FALSE(chat->empty_title()->isVisible());
    }
    // Each refused upload reached the back end.
    EXPECT_EQ(fake.count("/api/v1/file/upload"), 2u);
}

TEST(ToolActivityText, StepLinesAndProgressLines) {
    struct Case {
        const char* line;
        const char* shown;
    };
    const Case cases[] = {
        {"type(\"hi\")", "🖥 type \"hi\""},
        {"type(\"0123456789012345678901234567890123456789\")", "🖥 type \"01234567890123456789012345678901…\""},
        {"press(ctrl+c)", "🖥 press ctrl+c"},
        {"press()", "🖥 press"},
        {"scroll(0, -5)", "🖥 scroll ↑5"},
        {"scroll(2, 3)", "🖥 scroll ↓3 →2"},
        {"scroll(0, 0)", "🖥 scroll"},
        {"scroll(a, b)", "🖥 scroll"},
        {"drag(10, 20, 30, 40)", "🖥 drag (10,20)→(30,40)"},
        {"drag(10, 20)", "🖥 drag"},
        {"drag_desc(\"the first file icon here\", 'trash')", "🖥 drag \"the first file i…\"→\"trash\""},
        {"click_desc(\"OK button\")", "🖥 click"},
        {"double_click(1, 2)", "🖥 click"},
        {"Click(1, 2)", "🖥 Click"},
        {"wait_desc(\"page loads\")", "🖥 wait"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_format_gui_action_chat_display(_screen_errand_action_name(c.line), c.line), QString::fromUtf8(c.shown))
            << c.line;
    EXPECT_EQ(_parse_screen_errand_script_steps("not json").size(), 0u);
    EXPECT_EQ(_parse_screen_errand_script_steps("{\"script\": 5}").size(), 0u);
    EXPECT_EQ(_format_progress_event(Json{{"type", "tool_call"}, {"name", "look"}, {"arguments", "{\"q\": \"\\u4e2d\"}"}}),
              QString::fromUtf8("→ look({\"q\": \"中\"})"));
    EXPECT_EQ(_format_progress_event(Json{{"type", "tool_result"}, {"name", "look"}, {"result", "r"}}),
              QString::fromUtf8("  ← look: r"));
    EXPECT_EQ(_format_progress_event(Json{{"type", "text_delta"}, {"text", ""}}), "");
    EXPECT_EQ(_format_progress_event(Json{{"type", "final"}}), QString::fromUtf8("  ✓ done"));
    EXPECT_EQ(_format_progress_event(Json()), "");
    EXPECT_EQ(recording_id_from_dir("/r/rec_00042/"), "00042");
    EXPECT_EQ(recording_id_from_dir("C:\\r\\demo\\"), "demo");
}

namespace {

// Questions "q0".."qN-1", each answered by "aI".
Json numbered_rows(const std::string& tag, int groups) {
    Json out = Json::array();
    for (int i = 0; i < groups; ++i) {
        out.push_back(Json{{"role", "user"}, {"content", tag + "q" + std::to_string(i)}});
        out.push_back(Json{{"role", "assistant"}, {"content", tag + "a" + std::to_string(i)}});
    }
    return out;
}

}  // namespace

TEST_F(ChatColumn, LongConversationOpensInSlicesAndASwitchDropsTheRest) {
    auto big = store->create_conversation("Big", "task");
    big->messages = numbered_rows("B", 80);
    auto other = store->create_conversation("Other", "task");
    other->messages = numbered_rows("O", 3);
    chat->load_conversation(big);
    // The newest rows are there at once, the older ones still to come.
    auto texts = [&] {
        QStringList out;
        for (MessageBubble* b : rows_of<MessageBubble>()) out << b->raw_text();
        return out;
    };
    ASSERT_FALSE(texts().isEmpty());
    EXPECT_EQ(texts().last(), "Ba79");
    EXPECT_LT(texts().size(), 160);
    chat->load_conversation(other);
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    EXPECT_EQ(texts(), (QStringList{"Oq0", "Oa0", "Oq1", "Oa1", "Oq2", "Oa2"}));

    // Opened again and left alone: every row, in order, each answer with its footer.
    chat->load_conversation(big);
    ASSERT_TRUE(wait_until([&] { return texts().size() == 160; }, 20000));
    QStringList want;
    for (int i = 0; i < 80; ++i) want << QString("Bq%1").arg(i) << QString("Ba%1").arg(i);
    EXPECT_EQ(texts(), want);
    EXPECT_EQ(rows_of<AssistantGroupFooter>().size(), 80);
}

TEST_F(ChatColumn, ATurnSentDuringAnOpenComesAfterAllStoredRows) {
    fake.on("POST", kStreamPath, {Reply::with_status(400, "{\"detail\": \"bad request\"}")});
    point_at_fake();
    auto big = store->create_conversation("Big", "task");
    big->messages = numbered_rows("B", 80);
    chat->load_conversation(big);
    send("new question");
    ASSERT_TRUE(wait_until([&] { return rows_of<MessageBubble>().size() >= 161 && idle(big); }, 30000));
    QStringList texts;
    for (MessageBubble* b : rows_of<MessageBubble>()) texts << b->raw_text();
    EXPECT_EQ(texts.first(), "Bq0");
    EXPECT_EQ(texts.at(159), "Ba79");
    EXPECT_EQ(texts.at(160), "new question");
}

// A stored conversation with one long reply (lists, code, headings): the
// reply is made ready off the GUI thread and laid out in slices, so keys
// typed while it opens reach the input before the reply is complete, and
// the row ends with the exact render of the whole reply.
TEST_F(ChatColumn, ALongStoredReplyOpensWhileTheWindowTakesInput) {
    QString reply;
    for (int i = 0; reply.size() < 60000; ++i)
        reply += QStringLiteral("# Heading %1\n\n- a\n- b\n\n1. one\n\n2. two\n\n```\nx = %1\ny = x\n```\n\n").arg(i);
    auto c = store->create_conversation("Long", "task");
    c->messages = Json::array({Json{{"role", "user"}, {"content", "go"}},
                               Json{{"role", "assistant"}, {"content", reply.toStdString()}}});
    chat->load_conversation(c);
    const QList<MessageBubble*> bubbles = rows_of<MessageBubble>();
    ASSERT_EQ(bubbles.size(), 2);
    MessageBubble* row = bubbles[1];
    EXPECT_TRUE(row->final_render_pending());
    EXPECT_FALSE(row->body_label->text().isEmpty());  // its opening shows meanwhile
    // Once its layout has begun here, keys typed meanwhile are taken at once.
    ASSERT_TRUE(wait_until([&] { return row->final_layout_slices() > 0 || !row->final_render_pending(); }, 120000));
    ASSERT_TRUE(row->final_render_pending());
    QWidget* edit = chat->input()->line_edit;
    for (const char key : {'a', 'b', 'c'}) {
        QCoreApplication::postEvent(edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_A + (key - 'a'), Qt::NoModifier,
                                                        QString(QLatin1Char(key))));
        QCoreApplication::postEvent(edit, new QKeyEvent(QEvent::KeyRelease, Qt::Key_A + (key - 'a'), Qt::NoModifier,
                                                        QString(QLatin1Char(key))));
    }
    ASSERT_TRUE(wait_until([&] { return chat->input()->line_edit->toPlainText() == "abc"; }, 10000));
    EXPECT_TRUE(row->final_render_pending());
    ASSERT_TRUE(wait_until([&] { return !row->final_render_pending(); }, 120000));
    EXPECT_GT(row->final_layout_slices(), 5);
    EXPECT_EQ(row->body_label->text(), _markdown_to_html(reply));
}
