// The desktop side's text rules and the browser host's answers, checked on
// their own (the files are compiled into this test program).
#include <gtest/gtest.h>

#include "../../src/shell/desktop/UIHandler.cpp"
#include "../../src/shell/desktop/navigation_policy.cpp"
#include "../../src/shell/desktop/page_text.cpp"

namespace vd = vantrel::desktop;

namespace {

TEST(PageText, ValidUtf8PassesUnchangedAndBadBytesBecomeReplacementCharacters) {
    const std::string repl = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"Latin-1 \xFC", "Latin-1 " + repl},                              // a lone high byte
        {"\xC0\xAF", repl + repl},                                        // overlong "/"
        {"\xED\xA0\x80", repl + repl + repl},                             // a surrogate
        {"\xF4\x90\x80\x80", repl + repl + repl + repl},                  // above U+10FFFF
        {"cut \xE2\x82", "cut " + repl + repl},                           // truncated at the end
        {"\xE2(x", repl + "(x"},                                          // continuation missing
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},  // zero bytes are valid
    };
    for (const auto& c : cases) EXPECT_EQ(vd::MakeValidUtf8(c.in), c.out) << c.in;
}

TEST(PageText, AmpersandCaptionsBecomeMnemonics) {
    EXPECT_EQ(vd::MnemonicLabel("&File"), "_File");
    EXPECT_EQ(vd::MnemonicLabel("E&xit"), "E_xit");
    EXPECT_EQ(vd::MnemonicLabel("Save && Quit"), "Save & Quit");
    EXPECT_EQ(vd::MnemonicLabel("snake_case"), "snake__case");
    EXPECT_EQ(vd::MnemonicLabel("&&&Both"), "&_Both");
    EXPECT_EQ(vd::MnemonicLabel("Trailing&"), "Trailing");
    EXPECT_EQ(vd::MnemonicLabel(""), "");
}

TEST(PageText, NavigationTextsWithoutSchemeGetOne) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://127.0.0.1:8080/index.php", "http://127.0.0.1:8080/index.php"},
        {"https://example.org/", "https://example.org/"},
        {"About:blank", "About:blank"},
        {"file:///tmp/a.html", "file:///tmp/a.html"},
        {"mailto:someone@example.org", "mailto:someone@example.org"},
        {"/tmp/site/index.html", "file:///tmp/site/index.html"},
        {"/tmp/my site/ä.html", "file:///tmp/my%20site/%C3%A4.html"},
        {"/tmp/100%.html", "file:///tmp/100%25.html"},
        {"127.0.0.1:8080/index.php", "http://127.0.0.1:8080/index.php"},
        {"localhost:8080", "http://localhost:8080"},
        {"localhost:8080?q=1", "http://localhost:8080?q=1"},
        {"www.example.org/page", "http://www.example.org/page"},
        {"relative/page.html", "http://relative/page.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(vd::NavigationUri(c.in), c.out) << c.in;
}

TEST(PageText, BaseTagGoesAfterTheFirstPlainHeadTag) {
    const std::string tag = "<BASE HREF=\"/opt/app/\">";
    EXPECT_EQ(vd::BaseTag("/opt/app/"), tag);
    EXPECT_EQ(vd::InsertBaseTag("<html><head><title>t</title></head></html>", "/opt/app/"),
              "<html><head>" + tag + "<title>t</title></head></html>");
    // Any letter case matches; the text keeps its own case.
    EXPECT_EQ(vd::InsertBaseTag("<HTML><HEAD></HEAD></HTML>", "/opt/app/"), "<HTML><HEAD>" + tag + "</HEAD></HTML>");
    EXPECT_EQ(vd::InsertBaseTag("<Head>", "/opt/app/"), "<Head>" + tag);
    // Only the first of two heads.
    EXPECT_EQ(vd::InsertBaseTag("<head>a<head>b", "/opt/app/"), "<head>" + tag + "a<head>b");
    // A head tag with attributes or blanks, or none at all: no base tag.
    EXPECT_EQ(vd::InsertBaseTag("<head lang='en'><title>t</title>", "/opt/app/"), "<head lang='en'><title>t</title>");
    EXPECT_EQ(vd::InsertBaseTag("<head ><p>", "/opt/app/"), "<head ><p>");
    EXPECT_EQ(vd::InsertBaseTag("<p>no head</p>", "/opt/app/"), "<p>no head</p>");
    // The loading page gets it as the first element of its head.
    std::string loading = "<html><head><style type='text/css'>";
    EXPECT_EQ(vd::InsertBaseTag(loading, "/usr/lib/vantrel/"),
              "<html><head><BASE HREF=\"/usr/lib/vantrel/\"><style type='text/css'>");
}

TEST(BrowserUIHandler, AnswersEachQuestionOfTheHost) {
    auto& handler = vd::THTMLBrowserUIHandler::Instance();
    EXPECT_EQ(&handler, &vd::THTMLBrowserUIHandler::Instance()) << "one handler for the process";

    void* object = reinterpret_cast<void*>(1);
    std::int32_t before = handler.AddRef() - 1;
    handler.Release();
    EXPECT_EQ(handler.QueryInterface(vd::IID_IDocHostUIHandler, &object), vd::S_OK);
    EXPECT_EQ(object, static_cast<vd::IDocHostUIHandler*>(&handler));
    EXPECT_EQ(handler.QueryInterface(vd::IID_IUnknown, &object), vd::S_OK);
    EXPECT_EQ(handler.Release(), before + 1) << "each handed-out reference counted";
    EXPECT_EQ(handler.Release(), before);
    EXPECT_EQ(handler.QueryInterface(vd::IID_ICustomDoc, &object), vd::E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // Release never destroys the static object: the count may reach zero and go on.
    EXPECT_EQ(handler.Release(), before - 1);
    EXPECT_EQ(handler.AddRef(), before);

    vd::DOCHOSTUIINFO info;
    EXPECT_EQ(handler.GetHostInfo(&info), vd::S_OK);
    EXPECT_EQ(info.cbSize, 20u);
    EXPECT_EQ(info.dwFlags, 0x200084u);
    EXPECT_EQ(info.dwDoubleClick, 0u);

    vd::POINT where{10, 20};
    EXPECT_EQ(handler.ShowContextMenu(0, &where, nullptr, nullptr), vd::S_OK);
    EXPECT_EQ(handler.ShowUI(0, nullptr, nullptr, nullptr, nullptr), vd::S_OK);
    EXPECT_EQ(handler.HideUI(), vd::S_OK);
    EXPECT_EQ(handler.UpdateUI(), vd::S_FALSE);
    EXPECT_EQ(handler.EnableModeless(true), vd::S_OK);
    EXPECT_EQ(handler.OnDocWindowActivate(true), vd::S_FALSE);
    EXPECT_EQ(handler.OnFrameWindowActivate(true), vd::S_FALSE);
    EXPECT_EQ(handler.ResizeBorder(nullptr, nullptr, true), vd::S_FALSE);
    EXPECT_EQ(handler.TranslateAccelerator(nullptr, nullptr, 0), vd::S_FALSE);
    std::string key;
    EXPECT_EQ(handler.GetOptionKeyPath(&key, 0), vd::S_FALSE);
    EXPECT_EQ(handler.GetDropTarget(nullptr, nullptr), vd::S_FALSE);
    void* external = reinterpret_cast<void*>(1);
    EXPECT_EQ(handler.GetExternal(&external), vd::S_OK);
    EXPECT_EQ(external, nullptr) << "page scripts see no external object";
    std::string translated = "untouched";
    EXPECT_EQ(handler.TranslateUrl(0, "http://127.0.0.1/", &translated), vd::S_FALSE);
    EXPECT_EQ(translated, "untouched");
    EXPECT_EQ(handler.FilterDataObject(nullptr, nullptr), vd::S_FALSE);
}

TEST(NavigationPolicy, OwnOriginIsLoopbackHttpOnTheServersPort) {
    struct Case {
        const char* uri;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:8080/", true},           {"http://localhost:8080/a?b#c", true},
        {"HTTP://LocalHost:8080", true},            {"http://127.0.0.1:8081/", false},
        {"https://127.0.0.1:8080/", false},         {"http://127.0.0.2:8080/", false},
        {"http://127.0.0.1:8080@evil.example/", false}, {"http://user@127.0.0.1:8080/", false},
        {"http://127.0.0.1/", false},               {"http://127.0.0.1:80x/", false},
        {"http://localhost.evil.example:8080/", false}, {"file:///tmp/x", false},
        {"about:blank", false},                     {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vd::IsOwnOrigin(c.uri, 8080), c.own) << c.uri;
    EXPECT_TRUE(vd::IsOwnOrigin("http://localhost/x", 80));
    EXPECT_TRUE(vd::IsOwnOrigin("http://localhost:80/x", 80));
}

TEST(NavigationPolicy, ClickedLinksToOtherOriginsGoOutsideAndTheRestStaysInside) {
    using C = vd::NavigationChoice;
    const int port = 8080;
    struct Case {
        vd::NavigationFacts facts;
        C choice;
    } cases[] = {
        {{"https://example.org/", true, true, false, false}, C::OpenOutside},
        {{"mailto:a@example.org", true, true, false, false}, C::OpenOutside},
        {{"TEL:+4930123", true, true, false, false}, C::OpenOutside},
        {{"http://localhost:8080/page", true, true, false, false}, C::LoadInside},  // own origin
        {{"http://localhost:9999/page", true, true, false, false}, C::OpenOutside},  // another port
        {{"https://example.org/", false, false, false, false}, C::LoadInside},    // NavigateTo, menu, script
        {{"https://example.org/", true, false, false, false}, C::LoadInside},     // clicked by a script
        {{"https://example.org/", true, true, false, true}, C::LoadInside},       // inside a frame
        {{"file:///tmp/a.html", true, true, false, false}, C::LoadInside},
        {{"data:text/html,x", true, true, false, false}, C::LoadInside},
        {{"about:blank", true, true, false, false}, C::LoadInside},
        {{"blob:http://127.0.0.1:8080/x", true, true, false, false}, C::LoadInside},
        {{"http://127.0.0.1:8080/media.php", false, false, true, false}, C::OpenPopup},  // window.open
        {{"", false, false, true, false}, C::OpenPopup},                                 // window.open()
        {{"about:blank", true, true, true, false}, C::OpenPopup},
        {{"https://example.org/", true, true, true, false}, C::OpenOutside},   // target=_blank, clicked
        {{"https://example.org/", false, false, true, false}, C::Refuse},      // a script's own pop-up
        {{"data:text/html,x", true, true, true, false}, C::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(vd::ChooseNavigation(c.facts, port), c.choice) << c.facts.uri;
}

TEST(NavigationPolicy, StatusTextShowsTheLinkThenLoadingThenTheLastResult) {
    vd::StatusText status;
    EXPECT_EQ(status.current(), "");
    status.set_result(vd::SavedText("/home/u/report.txt"));
    EXPECT_EQ(status.current(), "Saved /home/u/report.txt");
    status.set_loading(true);
    EXPECT_EQ(status.current(), "Loading...");
    status.set_link("http://127.0.0.1:8080/next.html");
    EXPECT_EQ(status.current(), "http://127.0.0.1:8080/next.html");
    status.set_link("");
    status.set_loading(false);
    EXPECT_EQ(status.current(), "Saved /home/u/report.txt");
    status.set_link("tel:1");
    status.set_result(vd::NoHandlerText("tel:1"));  // newer than the link under the pointer
    EXPECT_EQ(status.current(), "No application is set up to open tel:1");
    // A server error shows until the next page; a result over it until cleared.
    status.new_page();
    EXPECT_EQ(status.current(), "");
    status.set_server_error(vd::ServerErrorText(500, "/page.php"));
    status.set_result(vd::SavedText("/x"));
    EXPECT_EQ(status.current(), "Saved /x");
    status.clear_result();
    EXPECT_EQ(status.current(), "Server error 500 on /page.php");
    status.new_page();
    EXPECT_EQ(status.current(), "");
    EXPECT_EQ(vd::DownloadFailedText("/x/y.bin", "No space left on device"),
              "Could not save /x/y.bin: No space left on device");
    EXPECT_EQ(vd::NoHandlerText("tel:123"), "No application is set up to open tel:123");
}

}  // namespace
