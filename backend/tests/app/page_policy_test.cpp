// The window's page in the real web engine under the test display: where its
// navigations go (a clicked link to the system's browser, a scripted one
// nowhere, a new window never), and what the app: scheme refuses to serve.
#include <QApplication>
#include <QElapsedTimer>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/main_page.h"
#include "web/app_context.h"
#include "web/page_store.h"
#include "web/scheme_handler.h"

namespace mirevale::web {
std::span<const PackedEntry> policy_page_entries();
}

namespace mirevale::shell {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until done() holds; false when it still does not after
// a minute (only a broken build waits that long).
bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) return false;
        // Polling, rather than waiting on one signal, checks done() after every batch of events.
        // processEvents runs for at most 20 ms per turn, and the short sleep keeps the loop from
        // spinning while the engine's other processes work.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class EngineEnvironment : public ::testing::Environment {
public:
    // Made once for the whole test binary, because a process may hold only one QApplication. Every
    // test shares it.
    void SetUp() override {
        // As the program does: the scheme is known to the engine before it starts.
        web::register_app_scheme();
        // This attribute must be set before the QApplication is constructed, so it comes before
        // app_ is made.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        ASSERT_TRUE(qEnvironmentVariableIsSet("DISPLAY")) << "no display: run under xvfb-run, as scripts/test.sh does";
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication keeps a reference to argc and the argv array for its whole life, so they are
    // members rather than locals. Each char array is sized to its text plus the NUL:
    // "page_policy_tests" is 17 characters, so it takes 18. Everything after --webEngineArgs goes
    // to the engine, which here turns GPU use off. argv_ ends in nullptr and argc_ counts the
    // three entries before it.
    int argc_ = 3;
    char name_[18] = "page_policy_tests";
    char flag_[16] = "--webEngineArgs";
    char gpu_[14] = "--disable-gpu";
    char* argv_[4] = {name_, flag_, gpu_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Registering at namespace scope makes gtest take ownership of the environment and run its SetUp
// before the first test. The pointer is kept only so that the call happens during static
// initialisation.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// One navigation the page asked for and what the policy answered.
struct Navigation {
    QUrl url;
    QWebEnginePage::NavigationType type;
    bool main_frame;
    // The value the MainPage policy returned: true lets the engine continue, false stops the
    // navigation where it is.
    bool accepted;
};

// The window's page, with every navigation decision written down.
class RecordingPage : public MainPage {
public:
    RecordingPage(QWebEngineProfile* profile, ExternalOpener opener) : MainPage(profile, std::move(opener)) {}
    std::vector<Navigation> navigations;

protected:
    // Returns the real policy's answer unchanged, so the tests see exactly what the window would
    // do, plus a record of every request.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        const bool accepted = MainPage::acceptNavigationRequest(url, type, isMainFrame);
        navigations.push_back({url, type, isMainFrame, accepted});
        return accepted;
    }
};

// Each test gets a fresh off-the-record profile, scheme handler and page. The page has already
// loaded kIndex before the test body runs, so every navigation starts from the packed index.
class PagePolicy : public ::testing::Test {
protected:
    void SetUp() override {
        profile_ = std::make_unique<QWebEngineProfile>();  // off the record: nothing on disk
        handler_ = std::make_unique<web::AppSchemeHandler>(store_);
        // The handler must be installed before any page of this profile asks for an app: URL. The
        // profile does not take ownership, so the fixture keeps handler_ alive itself.
        profile_->installUrlSchemeHandler(web::kAppScheme, handler_.get());
        // Opener stub: it records each URL handed to the system's browser and reports success, so
        // no real browser ever starts.
        page_ = std::make_unique<RecordingPage>(profile_.get(), [this](const QUrl& url) {
            opened_.push_back(url.toString());
            return true;
        });
        view_ = std::make_unique<QWebEngineView>();
        view_->setPage(page_.get());
        view_->resize(400, 300);
        view_->show();
        ASSERT_TRUE(load(kIndex));
        // Counted after the view is shown, so later counts are compared against a baseline that
        // already includes the test's own window.
        windows_before_ = QApplication::topLevelWidgets().size();
    }
    // The view goes first, then the page, then the profile, then the handler. A page must not
    // outlive its profile, and the handler must outlive the profile it is installed on.
    void TearDown() override {
        view_.reset();
        page_.reset();
        profile_.reset();
        handler_.reset();
    }

    // Waits for the loadFinished of this one load. It returns true only if the load finished
    // within the minute and the engine reported success. The connection is removed before
    // returning, so the lambda, which captures a local, cannot fire after this call ends.
    bool load(const QString& url) {
        std::optional<bool> finished;
        auto connection = QObject::connect(page_.get(), &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
        page_->load(QUrl(url));
        const bool done = wait_until([&] { return finished.has_value(); });
        QObject::disconnect(connection);
        return done && *finished;
    }

    void run_script(const QString& script) {
        bool ran = false;
        // runJavaScript is asynchronous, so waiting for its callback makes sure the script has run
        // before the test checks what it did.
        page_->runJavaScript(script, [&](const QVariant&) { ran = true; });
        ASSERT_TRUE(wait_until([&] { return ran; })) << script.toStdString();
    }

    // Gives the script's value, or an invalid QVariant when no result came within the wait; the
    // failed EXPECT is then already recorded.
    QVariant evaluate(const QString& script) {
        std::optional<QVariant> result;
        page_->runJavaScript(script, [&](const QVariant& v) { result = v; });
        EXPECT_TRUE(wait_until([&] { return result.has_value(); })) << script.toStdString();
        return result.value_or(QVariant());
    }

    // The decision about the first navigation to `url`, once it was asked for.
    std::optional<Navigation> decision(const QString& url) {
        // Searches the whole record each time it is called, because the request may be appended
        // during the event processing inside wait_until. Only the first entry for that URL counts.
        const auto asked = [&] {
            return std::find_if(page_->navigations.begin(), page_->navigations.end(),
                                [&](const Navigation& n) { return n.url == QUrl(url); });
        };
        // nullopt means the page never asked for this URL within a minute.
        if (!wait_until([&] { return asked() != page_->navigations.end(); })) return std::nullopt;
        return *asked();
    }

    // Every fixture test starts here. Checking that page_->url() still equals it proves that a
    // refused navigation left the page in place.
    static constexpr const char* kIndex = "app://localhost/index.html";
    // Declared before handler_, so it is constructed first and destroyed last; the handler keeps a
    // reference to it.
    web::PageStore store_{web::policy_page_entries()};
    std::unique_ptr<web::AppSchemeHandler> handler_;
    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<RecordingPage> page_;
    std::unique_ptr<QWebEngineView> view_;
    std::vector<QString> opened_;
    qsizetype windows_before_ = 0;
};

TEST_F(PagePolicy, AClickedLinkGoesToTheOpenerAndThePageStays) {
    run_script("document.getElementById('out').click()");
    const auto asked = decision("https://example.com/menu");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->type, QWebEnginePage::NavigationTypeLinkClicked);
    // Refused in the page because the opener took the link over. The opener got exactly that one
    // URL and the page's URL did not change.
    EXPECT_FALSE(asked->accepted);
    EXPECT_EQ(opened_, std::vector<QString>{"https://example.com/menu"});
    EXPECT_EQ(page_->url().toString(), kIndex);
}

TEST_F(PagePolicy, AScriptedNavigationIsRefusedInPlace) {
    // One external address and one app: URL on a foreign host. Both are refused when the page asks
    // for them by script, and the page stays on kIndex.
    for (const QString target : {"https://example.com/scripted", "app://elsewhere/index.html"}) {
        SCOPED_TRACE(target.toStdString());
        run_script("location.href = '" + target + "'");
        const auto asked = decision(target);
        ASSERT_TRUE(asked.has_value());
        EXPECT_FALSE(asked->accepted);
        EXPECT_EQ(page_->url().toString(), kIndex);
    }
}

TEST_F(PagePolicy, NewWindowsGoToTheOpenerAndNoWindowAppears) {
    run_script("window.open('https://example.com/popup')");
    // window.open and a click on the element 'blank' must each reach the opener, in that order.
    // The window count staying at the baseline shows that no view was created for either.
    ASSERT_TRUE(wait_until([&] { return opened_.size() == 1; }));
    run_script("document.getElementById('blank').click()");
    ASSERT_TRUE(wait_until([&] { return opened_.size() == 2; }));
    EXPECT_EQ(opened_, (std::vector<QString>{"https://example.com/popup", "https://example.com/blank"}));
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before_);
    EXPECT_EQ(page_->url().toString(), kIndex);
}

TEST_F(PagePolicy, LinksWithinThePackagedPageAreFollowed) {
    std::optional<bool> finished;
    // Connected here rather than through load(), because this navigation comes from a click inside
    // the page, not from page_->load.
    QObject::connect(page_.get(), &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
    run_script("document.getElementById('inside').click()");
    ASSERT_TRUE(wait_until([&] { return finished.has_value(); }));
    EXPECT_TRUE(*finished);
    // A link to a packed page on the app's own host is followed in place, and the opener is never
    // called.
    EXPECT_EQ(page_->url().toString(), "app://localhost/about.html");
    EXPECT_TRUE(opened_.empty());
}

// What a plain page of the profile gets for one request to the app: scheme.
struct Served {
    // LoadStartedStatus stands for "not ended yet" until serve records the final state.
    QWebEngineLoadingInfo::LoadStatus status = QWebEngineLoadingInfo::LoadStartedStatus;
    int error_code = 0;
    std::string title;
};

// Loads one request in a throwaway page of the given profile and keeps the first status that is
// not LoadStarted, which is the load's success or failure with its error code. The title is read
// only afterwards, so after a success it is the served page's title.
Served serve(QWebEngineProfile& profile, const QWebEngineHttpRequest& request) {
    QWebEnginePage page(&profile);
    Served served;
    bool ended = false;
    QObject::connect(&page, &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
        // The start notice is skipped; only the final state counts.
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
        served.status = info.status();
        served.error_code = info.errorCode();
        ended = true;
    });
    page.load(request);
    EXPECT_TRUE(wait_until([&] { return ended; })) << request.url().toString().toStdString();
    served.title = page.title().toStdString();
    return served;
}

TEST(AppScheme, ServesOnlyItsOwnHost) {
    web::PageStore store(web::policy_page_entries());
    web::AppSchemeHandler handler(store);
    QWebEngineProfile profile;
    profile.installUrlSchemeHandler(web::kAppScheme, &handler);

    const Served about = serve(profile, QWebEngineHttpRequest(QUrl("app://localhost/about.html")));
    EXPECT_EQ(about.status, QWebEngineLoadingInfo::LoadSucceededStatus);
    EXPECT_EQ(about.title, "about");

    // Chromium's net::ERR_ACCESS_DENIED.
    constexpr int kAccessDenied = -10;
    // Same path on another host: the handler fails the request with access denied instead of
    // serving the file.
    const Served other_host = serve(profile, QWebEngineHttpRequest(QUrl("app://elsewhere/about.html")));
    EXPECT_EQ(other_host.status, QWebEngineLoadingInfo::LoadFailedStatus);
    EXPECT_EQ(other_host.error_code, kAccessDenied);

}

// What the packaged page's own request for one of its files gets.
TEST_F(PagePolicy, ThePageReadsItsOwnFilesWithGetOnly) {
    // Starts an XMLHttpRequest from the page and parks its outcome in a window property named
    // after the method, because runJavaScript cannot wait for the asynchronous onload. The
    // property reads 'status <code> <whether the body mentions about>', or 'refused' when onerror
    // fires. GET sends no body; other methods send 'x'. The loop then polls the property until it
    // leaves 'pending'.
    const auto xhr = [&](const QString& method) -> std::string {
        const QString name = "xhr_" + method;
        run_script("window." + name + " = 'pending'; { const r = new XMLHttpRequest(); r.open('" + method +
                   "', 'app://localhost/about.html'); r.onload = () => { window." + name +
                   " = 'status ' + r.status + ' ' + r.responseText.includes('about'); }; r.onerror = () => { window." +
                   name + " = 'refused'; }; r.send(" + (method == "GET" ? "" : "'x'") + "); }");
        QString answer = "pending";
        const bool settled = wait_until([&] {
            answer = evaluate("window." + name).toString();
            return answer != "pending";
        });
        EXPECT_TRUE(settled) << method.toStdString();
        return answer.toStdString();
    };
    EXPECT_EQ(xhr("GET"), "status 200 true");
    EXPECT_EQ(xhr("POST"), "refused");
    EXPECT_EQ(xhr("PUT"), "refused");
}

TEST(AppScheme, APathNotInTheStoreIsNotFoundWhenNoPageShellCanStandIn) {
    // The same files without index.html, which otherwise answers every unknown path.
    std::vector<web::PackedEntry> entries;
    for (const web::PackedEntry& e : web::policy_page_entries()) {
        if (e.path != "/index.html") entries.push_back(e);
    }
    // Exactly one entry was removed, so the store lacks index.html and nothing else.
    ASSERT_EQ(entries.size() + 1, web::policy_page_entries().size());
    web::PageStore store(entries);
    web::AppSchemeHandler handler(store);
    QWebEngineProfile profile;
    profile.installUrlSchemeHandler(web::kAppScheme, &handler);

    // Chromium's net::ERR_FILE_NOT_FOUND.
    constexpr int kFileNotFound = -6;
    // A path with no entry and no shell to fall back to fails with file-not-found.
    const Served missing = serve(profile, QWebEngineHttpRequest(QUrl("app://localhost/menu/today")));
    EXPECT_EQ(missing.status, QWebEngineLoadingInfo::LoadFailedStatus);
    EXPECT_EQ(missing.error_code, kFileNotFound);
    // /about still loads, so the failure above is not simply any path that lacks an exact entry.
    const Served about = serve(profile, QWebEngineHttpRequest(QUrl("app://localhost/about")));
    EXPECT_EQ(about.status, QWebEngineLoadingInfo::LoadSucceededStatus);
}

}  // namespace
}  // namespace mirevale::shell
