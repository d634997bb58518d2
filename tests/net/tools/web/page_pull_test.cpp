#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "app/tools/base.h"
#include "app/tools/web/page_pull.h"
#include "support/loopback_server.h"

namespace zephra::tools {
namespace {

using test::LoopbackServer;

const char* kPage = R"(<html><head><title>T</title><style>p { color: red; }</style><SCRIPT type="text/javascript">var x = "<p>no</p>";
</script></head>
<body><!-- a comment
over lines --><h1 class="main">Title &amp; more</h1><p>First&nbsp;&nbsp;para<br>next line<BR />last</p>
<div>Links: <a href="https://example.com/a">Alpha</a> and <A HREF='/b'>Beta <b>bold</b></A> and <a href=/c>Gamma</a></div>
<ul><li>one</li><li>two</li></ul>
<table><tr><td>a</td><td>b</td></tr></table>



<p>&lt;b&gt; &amp;lt; &AMP; &#X41; &#x4e2d; &#20013; &#39;q&apos; &quot;</p><pre>	tabbed	 text</pre></body></html>
)";

const char* kPageText =
    "T\n\n## Title & more\n\nFirst para\nnext line\nlast\n\n"
    "Links: Alpha (https://example.com/a) and Beta bold (/b) and Gamma\n\n"
    "- one\n- \n- two\n- \n\n | a | b\n\n"
    "<b> &lt; &AMP; &#X41; \xE4\xB8\xAD \xE4\xB8\xAD 'q' \"\n\n tabbed text";

class PagePull : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(seen_m_);
            user_agent_ = req.get_header_value("User-Agent");
            accept_ = req.get_header_value("Accept");
            accept_language_ = req.get_header_value("Accept-Language");
            res.set_content(kPage, "text/html; charset=utf-8");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page", 302); });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
        s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1/file", 302);
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<p>nothing</p>", "text/html");
        });
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(60000, 'j'), "application/json");
        });
        s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>kept as it is</p>", "text/plain; charset=utf-8");
        });
        s.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("\xD6\xD0\xCE\xC4", "text/plain; charset=gbk");
        });
        s.Get("/ld", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>x</p>", "application/ld+json");
        });
        s.Get("/other", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<div>y</div>", "application/xhtml+xml");
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/html"); });
        s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>" + std::string(50000, 'e') + "</p>", "text/html");
        });
        s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>" + std::string(50001, 'o') + "</p>", "text/html");
        });
        s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
                static const std::string piece(64 * 1024, 'z');
                if (sent_ >= 256u * 1024 * 1024) {
                    sink.done();
                    return true;
                }
                if (!sink.write(piece.data(), piece.size())) return false;
                sent_ += piece.size();
                return true;
            });
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
                if (offset > 200) {  // about 20 s at most
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write("s", 1);
            });
        });
        server_.start();
    }

    std::string pull(const std::string& path) {
        const Json answer = PagePullTool().execute(Json{{"url", server_.url() + path}});
        return answer.get<std::string>();
    }

    // The headers the page handler saw, written on its thread.
    std::mutex seen_m_;
    std::string user_agent_, accept_, accept_language_;
    std::atomic<size_t> sent_{0};
    // Last, so it stops (its handler threads joined) before the members its
    // handlers write go.
    LoopbackServer server_;
};

TEST_F(PagePull, HtmlPipelineAndHeaders) {
    EXPECT_EQ(pull("/page"), "[Page: " + server_.url() + "/page]\n\n" + kPageText);
    std::lock_guard lock(seen_m_);
    EXPECT_EQ(user_agent_,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/130.0.0.0 Safari/537.36");
    EXPECT_EQ(accept_, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(accept_language_, "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
}

TEST_F(PagePull, RedirectNamesTheFinalAddress) {
    EXPECT_EQ(pull("/moved"), "[Page: " + server_.url() + "/page]\n\n" + kPageText);
}

TEST_F(PagePull, RedirectsAreBoundedAndStayOnTheWeb) {
    EXPECT_EQ(pull("/loop"), "Error: Maximum (10) redirects followed");
    const std::string to_ftp = pull("/to-ftp");
    EXPECT_EQ(to_ftp.rfind("Error: ", 0), 0u) << to_ftp;
    EXPECT_NE(to_ftp.find("ftp"), std::string::npos) << to_ftp;
}

TEST_F(PagePull, ErrorStatus) {
    EXPECT_EQ(pull("/missing"),
              "Error: HTTP 404 \xE2\x80\x94 Client error '404 Not Found' for url '" + server_.url() + "/missing'");
}

TEST_F(PagePull, ContentTypes) {
    EXPECT_EQ(pull("/json"), "[JSON response from " + server_.url() + "/json]\n" + std::string(50000, 'j'));
    EXPECT_EQ(pull("/plain"), "[Text from " + server_.url() + "/plain]\n<p>kept as it is</p>");
    EXPECT_EQ(pull("/gbk"), "[Text from " + server_.url() + "/gbk]\n\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(pull("/ld"), "[Page: " + server_.url() + "/ld]\n\nx");
    EXPECT_EQ(pull("/other"), "[Page: " + server_.url() + "/other]\n\ny");
    EXPECT_EQ(pull("/empty"), "[Page: " + server_.url() + "/empty]\n\n");
}

TEST_F(PagePull, ContentLimit) {
    EXPECT_EQ(pull("/exact"), "[Page: " + server_.url() + "/exact]\n\n" + std::string(50000, 'e'));
    EXPECT_EQ(pull("/over"),
              "[Page: " + server_.url() + "/over]\n\n" + std::string(50000, 'o') + "\n\n[Content truncated]");
}

TEST_F(PagePull, DownloadStopsAtTheCap) {
    const std::string answer = pull("/endless");
    EXPECT_EQ(answer, "[Page: " + server_.url() + "/endless]\n\n" + std::string(50000, 'z') + "\n\n[Content truncated]");
    // The client hung up near the cap instead of reading 256 MiB.
    EXPECT_LT(sent_.load(), 64u * 1024 * 1024);
}

TEST_F(PagePull, DeadlineEndsASlowResponse) {
    page_pull_detail::set_fetch_timeout_for_tests(std::chrono::milliseconds(1000));
    const std::string answer = pull("/slow");
    page_pull_detail::set_fetch_timeout_for_tests(std::nullopt);
    EXPECT_EQ(answer, "Error: Request timed out after 1s");
}

TEST_F(PagePull, AddressChecks) {
    for (const Json& input : {Json::object(), Json{{"url", nullptr}}, Json{{"url", ""}}, Json{{"url", "  "}}})
        EXPECT_EQ(PagePullTool().execute(input), "Error: url is required") << input;
    // No scheme: https is put in front, and this plain-HTTP server cannot
    // answer a TLS handshake.
    const Json answer = PagePullTool().execute(Json{{"url", "127.0.0.1:" + std::to_string(server_.port()) + "/page"}});
    EXPECT_EQ(answer.get<std::string>().rfind("Error: ", 0), 0u) << answer;
    EXPECT_TRUE(user_agent_.empty());
}

TEST(PagePullTool, Schema) {
    auto tool = ToolRegistry::get("page_pull");
    ASSERT_TRUE(tool);
    EXPECT_EQ(utils::dump_text(tool->input_schema()),
              R"({"type": "object", "properties": {"url": {"type": "string", "description": "The URL to fetch."}}, )"
              R"("required": ["url"]})");
    EXPECT_EQ(tool->timeout(), 30.0);
}

TEST(HtmlToText, Steps) {
    struct Case {
        std::string html, text;
    } cases[] = {
        {"<h2 id=\"x\">Title</h2>", "## Title"},
        {"<a href=\"/about\">About</a>|<a class=x href='/s'>S</a>", "About (/about)|S (/s)"},
        {"<a href=/raw>Raw</a><a href=\"\">Empty</a>", "RawEmpty"},
        {"<tr><td>a</td><td>b</td></tr>", "| a | b"},
        {"&nbsp;&nbsp;Word", "Word"},
        {"<p>a</p>\n\n\n\n\n<p>b</p>", "a\n\nb"},
        {"<pre>p</pre><param>q<path>r<track>s", "p\n\nq\nr\ns"},
        {"<link rel=x>t", "- t"},
        {"&amp;lt; &AMP; &#X41; &#x41;&#65;&#x10FFFF;", "&lt; &AMP; &#X41; AA\xF4\x8F\xBF\xBF"},
        {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
        {"&#\xD9\xA6\xD9\xA5;&#;&#x;&copy; & x", "A&#;&#x;&copy; & x"},
        {"&#xD800;", "\xEF\xBF\xBD"},
        {"<SCRIPT>\nvar a='<b>';\n</Script>kept<Style a>x</sTyle>", "kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(_html_to_text(c.html), c.text) << c.html;
    EXPECT_THROW(_html_to_text("x &#1114112; y"), std::runtime_error);
    EXPECT_THROW(_html_to_text("&#x110000;"), std::runtime_error);
}

}  // namespace
}  // namespace zephra::tools
