// The WebView2 toolkit under Wine. Wine has no web engine, so windows with a page are tested
// against a stand-in WebView2Loader.dll (fake_webview2_loader.cpp) that records what the toolkit
// asks of the web view; the missing loader and the missing runtime are tested as they are.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/win32/webview2_toolkit.h"
#include "platform/win32/win32_text.h"
#include "win32/win32_window.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::Bridge;
using wf::platform::Point;
using wf::platform::Window;
using wf::platform::WindowError;
using wf::platform::WindowSpec;
using wf::platform::win32::narrow;
using wf::platform::win32::WebView2Toolkit;
using wf::platform::win32::widen;
using wf::test::eventually;

namespace {

std::wstring exe_folder() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p = path;
  return p.substr(0, p.find_last_of(L"\\/"));
}

WindowSpec keepalive() {
  WindowSpec s;
  s.title = "keepalive";
  s.width = 1;
  s.height = 1;
  return s;
}

WindowSpec card(const std::string& title, const std::string& html = "<!doctype html><p>card</p>") {
  WindowSpec s;
  s.title = title;
  s.html = html;
  s.width = 360;
  s.height = 240;
  s.position = Point{200, 150};
  s.frameless = s.on_top = s.transparent = s.fixed_size = true;
  return s;
}

// The stand-in loader's record and page side.
struct FakeLoader {
  HMODULE dll = LoadLibraryW((exe_folder() + L"\\fake-webview2\\WebView2Loader.dll").c_str());
  template <typename F>
  F get(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }
  std::string take_log() {
    wchar_t buf[65536];
    get<int (*)(wchar_t*, int)>("fake_wv2_take_log")(buf, 65536);
    return narrow(buf);
  }
  void deliver(const std::string& json) {
    get<void (*)(const wchar_t*)>("fake_wv2_deliver")(widen(json).c_str());
  }
  void fail_environment(int hr) { get<void (*)(int)>("fake_wv2_fail_environment")(hr); }
};

// Runs the GUI loop with `body` on the background thread; the body ends by destroying every window.
void run_loop(WebView2Toolkit& tk, std::function<void()> body) {
  std::atomic<bool> done{false};
  tk.run([&] {
    body();
    done = true;
  });
  // The loop may end before the body has returned from its last destroy().
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace

TEST(WebView2Toolkit, KeepAliveWindowNeedsNoWebViewAndEndsTheLoopWhenDestroyed) {
  WebView2Toolkit tk(L"C:\\nowhere", {}, false);
  auto keep = tk.create_window(keepalive(), {});  // on the GUI thread, before the loop
  ASSERT_EQ(tk.windows().size(), 1u);
  std::atomic<DWORD> closed_on{0};
  keep->on_closed([&] { closed_on = GetCurrentThreadId(); });
  const DWORD gui = GetCurrentThreadId();
  run_loop(tk, [&] {
    // From another thread every operation is handed to the GUI thread.
    keep->hide();
    keep->move({40, 30});
    EXPECT_EQ(keep->position(), (Point{40, 30}));
    auto screens = tk.screens();
    ASSERT_FALSE(screens.empty());
    EXPECT_EQ(screens[0].width, 1280);
    EXPECT_EQ(screens[0].height, 800);
    keep->destroy();
  });
  EXPECT_TRUE(tk.windows().empty());
  EXPECT_TRUE(eventually([&] { return closed_on != 0; }));
  EXPECT_NE(closed_on.load(), gui);
  EXPECT_THROW(keep->destroy(), WindowError);
  EXPECT_THROW(keep->run_script("1"), WindowError);
  // A handler subscribed after the close runs at once.
  std::promise<void> late;
  keep->on_closed([&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(2s), std::future_status::ready);
}

TEST(WebView2Toolkit, MissingLoaderIsAClearWindowError) {
  WebView2Toolkit tk(L"C:\\nowhere", {}, false);
  auto keep = tk.create_window(keepalive(), {});
  try {
    tk.create_window(card("Sign in"), {});
    ADD_FAILURE() << "no error";
  } catch (const WindowError& e) {
    EXPECT_THAT(e.what(), HasSubstr("C:\\nowhere\\WebView2Loader.dll is missing"));
  }
  EXPECT_EQ(tk.windows().size(), 1u);  // the failed window is not left behind
  keep->destroy();
}

TEST(WebView2Toolkit, CardWindowLoadsItsPageWithTheBridgeAndAnswersCallsById) {
  FakeLoader fake;
  ASSERT_NE(fake.dll, nullptr);
  fake.take_log();
  WebView2Toolkit tk(exe_folder() + L"\\fake-webview2", L"C:\\profile", false);
  auto keep = tk.create_window(keepalive(), {});
  std::atomic<DWORD> bridge_thread{0};
  const DWORD gui = GetCurrentThreadId();
  Bridge bridge{{"echo", [&](const nlohmann::json& args) {
                   bridge_thread = GetCurrentThreadId();
                   return args.at(0);
                 }}};
  run_loop(tk, [&] {
    auto w = tk.create_window(card("Confirm", "<!doctype html><title>c</title><p>Zo\xc3\xab</p>"), bridge);
    w->run_script("setHotkeyValue(\"ctrl+alt+d\")");  // before the page has loaded: kept until it has
    std::string log;
    ASSERT_TRUE(eventually([&] {
      log += fake.take_log();
      return log.find("script:setHotkeyValue") != std::string::npos &&
             log.find("focus\n") != std::string::npos;
    }));
    EXPECT_THAT(log, HasSubstr("environment:C:\\profile\n"));
    EXPECT_THAT(log, HasSubstr("controller for:Confirm\n"));
    EXPECT_THAT(log, HasSubstr("background alpha:0\n"));
    EXPECT_THAT(log, HasSubstr("setting:devtools off\n"));
    EXPECT_THAT(log, HasSubstr("setting:context menus off\n"));
    EXPECT_THAT(log, HasSubstr("document script:(() => {"));
    EXPECT_THAT(log, HasSubstr("window.chrome.webview"));
    EXPECT_THAT(log, HasSubstr("navigate:<!doctype html><title>c</title><p>Zo\xc3\xab</p>\n"));
    // The bridge script is in place before the page, the page before the queued script.
    EXPECT_LT(log.find("document script:"), log.find("navigate:"));
    EXPECT_LT(log.find("navigate:"), log.find("script:setHotkeyValue"));
    EXPECT_THAT(log, HasSubstr("focus\n"));  // shown with the keyboard focus

    // The page calls wrenfold.echo("hi"): answered by id, the method on a worker thread.
    fake.deliver(R"({"id":7,"method":"echo","args":["hi"]})");
    fake.deliver(R"({"id":8,"method":"nope","args":[]})");
    log.clear();
    ASSERT_TRUE(eventually([&] {
      log += fake.take_log();
      return log.find("post:{\"id\":7") != std::string::npos &&
             log.find("post:{\"error\"") != std::string::npos;
    }));
    EXPECT_THAT(log, HasSubstr("post:{\"id\":7,\"result\":\"hi\"}\n"));
    EXPECT_THAT(log, HasSubstr("post:{\"error\":\"no bridge method nope\",\"id\":8}\n"));
    EXPECT_NE(bridge_thread.load(), gui);
    EXPECT_NE(bridge_thread.load(), 0u);

    // Position in 96-DPI pixels, as given.
    EXPECT_EQ(w->position(), (Point{200, 150}));
    std::promise<void> closed;
    w->on_closed([&] { closed.set_value(); });
    w->destroy();
    EXPECT_EQ(closed.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return fake.take_log().find("close\n") != std::string::npos; }));
    keep->destroy();
  });
}

TEST(WebView2Toolkit, MissingRuntimeIsAClearWindowError) {
  FakeLoader fake;
  ASSERT_NE(fake.dll, nullptr);
  fake.fail_environment(static_cast<int>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  WebView2Toolkit tk(exe_folder() + L"\\fake-webview2", {}, false);
  auto keep = tk.create_window(keepalive(), {});
  try {
    tk.create_window(card("Sign in"), {});
    ADD_FAILURE() << "no error";
  } catch (const WindowError& e) {
    EXPECT_THAT(e.what(), HasSubstr("WebView2 Runtime is not installed"));
    EXPECT_THAT(e.what(), HasSubstr("0x80070002"));
  }
  // It stays failed: the next window gets the same answer at once.
  EXPECT_THROW(tk.create_window(card("Settings"), {}), WindowError);
  fake.fail_environment(0);
  keep->destroy();
}
