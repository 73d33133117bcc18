/*
 * Tests the site window's navigation guard and the opening of the MoorHaven window against the
 * test backend of BridgeApp. site_navigation_allowed decides on one URL and, as side effects,
 * opens refused web addresses in the system browser or writes allowed ones into the shared
 * last-site-URL state. open_moorhaven_window creates the window on first use, registers that same
 * guard as its navigation hook and, when the window already exists, raises it and steers its page.
 * The tests check the guard's answer, the backend's record of opened URLs and window operations,
 * and the stored URL after each call.
 */
#include "bridge/site_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/website.hpp"
#include "bridge_app.hpp"

namespace tarrow::bridge {
namespace {

using test::BridgeApp;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// H is the website's bare host and O its full https origin; cases build subdomains, ports and
// look-alike hosts around them.
const std::string H = test::expected_host();
const std::string O = test::kOrigin;

enum class Opened { No, Yes };
enum class Stored { Unchanged, Text };

// One guard case: whether the URL is kept, whether it goes to the browser, and whether it becomes
// the last site URL.
struct GuardCase {
  const char* name;
  std::string url;
  bool allowed;
  Opened opened;
  Stored stored;
  // What the guard stores or opens, when it is not the URL as given.
  std::string as_written = {};
  // Prints only the name, so a failing case is reported under the same name the suite gives it.
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, DecidesOpensAndRemembers) {
  const auto& c = GetParam();
  BridgeApp app;
  // A known earlier value lets Stored::Unchanged be told apart from storing the same text again.
  const std::string before = O + "/before";
  *app.last_site_url->lock() = before;
  const std::string written = c.as_written.empty() ? c.url : c.as_written;

  // The rule that the window's web processes apply answers the same, and
  // judging by it does nothing.
  EXPECT_EQ(shell::judge_page(site_page_rule(), c.url).kept, c.allowed);
  EXPECT_TRUE(app.backend->opened_urls().empty());
  EXPECT_EQ(app.last_url(), before);

  // Only this call has side effects: it must open or store exactly as the case says, with the same
  // answer as the page rule.
  EXPECT_EQ(site_navigation_allowed(app.handle(), *app.last_site_url, c.url), c.allowed);

  // Refused web addresses go to the browser; refused javascript:, file: and non-URL text are
  // dropped without opening anything.
  if (c.opened == Opened::Yes) {
    EXPECT_THAT(app.backend->opened_urls(), ElementsAre(written));
  } else {
    EXPECT_TRUE(app.backend->opened_urls().empty());
  }
  // An allowed page is stored except the sign-in finishing page, which keeps the URL from before.
  EXPECT_EQ(app.last_url(), c.stored == Stored::Text ? written : before);
}

// The last argument names each test after its case, so names must stay unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bridge, Guard,
    ::testing::Values(
        GuardCase{"OwnPage", O + "/tools/sts2/reward-card-helper?tarrow_app=1", true, Opened::No,
                  Stored::Text},
        GuardCase{"OriginAlone", O, true, Opened::No, Stored::Text},
        GuardCase{"Subdomain", "https://www." + H + "/news", true, Opened::No, Stored::Text},
        GuardCase{"DeepSubdomainWithQueryAndFragment", "https://a.b." + H + "/x?y=1#z", true, Opened::No,
                  Stored::Text},
        GuardCase{"LetterCaseOfSchemeAndHost", "HTTPS://" + test::upper(H) + "/Path", true, Opened::No,
                  Stored::Text, "https://" + H + "/Path"},
        GuardCase{"ExplicitDefaultPortIsDropped", "https://" + H + ":443/x", true, Opened::No, Stored::Text,
                  O + "/x"},
        GuardCase{"DefaultPortWithLeadingZeros", "https://" + H + ":00443/x", true, Opened::No, Stored::Text,
                  O + "/x"},
        GuardCase{"EmptyPortIsDropped", "https://" + H + ":/x", true, Opened::No, Stored::Text, O + "/x"},
        GuardCase{"WebSchemeWithoutAuthorityInCapitals", "HTTPS:." + H + "/a", false, Opened::Yes,
                  Stored::Unchanged, "https:." + H + "/a"},
        GuardCase{"PortZeroIsNotTheDefault", "https://" + H + ":0/", false, Opened::Yes, Stored::Unchanged},
        GuardCase{"OtherPortWithLeadingZeros", "https://" + H + ":08443/", false, Opened::Yes,
                  Stored::Unchanged, O + ":8443/"},
        GuardCase{"SignInAtTheDefaultPort", "https://" + H + ":443/sign-in", false, Opened::Yes,
                  Stored::Unchanged, O + "/sign-in"},
        // Characters a web view takes raw that the URI grammar does not.
        GuardCase{"BracketsPipeAndCaretInQuery", O + "/tools/q?ids[]=1&f=a|b^c", true, Opened::No,
                  Stored::Text},
        GuardCase{"PipeInPath", O + "/tools/a|b", true, Opened::No, Stored::Text},
        GuardCase{"BracesInQuery", O + "/tools/q?deck={}", true, Opened::No, Stored::Text},
        GuardCase{"SecondHash", O + "/tools/q#a#b", true, Opened::No, Stored::Text},
        GuardCase{"LonePercent", O + "/tools/100%?x=%", true, Opened::No, Stored::Text},
        GuardCase{"SignInWithRawCharacters", O + "/sign-in?next=/tools/q?ids[]=1|2", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"ForeignWithRawCharacters", "https://evil.example/a|b?ids[]={1}#x#y", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"ForeignHttpAtItsDefaultPort", "http://EVIL.example:80/a^b", false, Opened::Yes,
                  Stored::Unchanged, "http://evil.example/a^b"},
        GuardCase{"FinishingPageKeepsTheLastUrl", O + "/tarrow/webview-auth?code=1&return_to=%2F", true,
                  Opened::No, Stored::Unchanged},
        GuardCase{"SignIn", O + "/sign-in?redirect_url=x", false, Opened::Yes, Stored::Unchanged},
        GuardCase{"SignUp", O + "/sign-up", false, Opened::Yes, Stored::Unchanged},
        GuardCase{"SignInOnSubdomain", "https://accounts." + H + "/sign-in", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"PlainHttpOnTheHost", "http://" + H + "/tools", false, Opened::Yes, Stored::Unchanged},
        GuardCase{"OtherPort", "https://" + H + ":8443/tools", false, Opened::Yes, Stored::Unchanged},
        GuardCase{"HostOnlyEndingInTheHostText", "https://evil" + H + "/", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"HostOnlyBeginningWithTheHostText", "https://" + H + ".evil.com/", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"UserInfoNamingTheHost", "https://" + H + "@evil.example/", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"HostTextInForeignQuery", "https://evil.example/?next=" + H + "/tools", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"HostTextInForeignPath", "https://evil.example/" + H + "/tools", false, Opened::Yes,
                  Stored::Unchanged},
        GuardCase{"FinishingMarkerOnForeignHost", "https://evil.example/" + H + "/tarrow/webview-auth", false,
                  Opened::Yes, Stored::Unchanged},
        GuardCase{"EscapedDotInHost", "https://" + H + "%2Eevil.com/", false, Opened::Yes, Stored::Unchanged},
        GuardCase{"TrailingDotInHost", "https://" + H + "./", false, Opened::Yes, Stored::Unchanged},
        GuardCase{"ScriptUrlIsNotOpened", "javascript:alert(1)", false, Opened::No, Stored::Unchanged},
        GuardCase{"FileUrlIsNotOpened", "file:///etc/passwd", false, Opened::No, Stored::Unchanged},
        GuardCase{"NotAUrl", "not a url", false, Opened::No, Stored::Unchanged}),
    [](const auto& info) { return info.param.name; });

// With the shared state poisoned, the guard still allows a website page but cannot write it, so
// the earlier value survives.
TEST(GuardStates, PoisonedLastUrlStoresNothingAndStillAllows) {
  BridgeApp app;
  *app.last_site_url->lock() = O + "/before";
  test::poison(*app.last_site_url);
  EXPECT_TRUE(site_navigation_allowed(app.handle(), *app.last_site_url, O + "/tools/lol"));
  EXPECT_EQ(app.last_url(), O + "/before");
}

// The refusal does not depend on the browser opening; a failed open neither flips the answer nor
// stores anything, so the state stays empty.
TEST(GuardStates, RefusesEvenWhenTheBrowserCannotBeOpened) {
  BridgeApp app;
  app.backend->fail_open_url("no browser");
  EXPECT_FALSE(site_navigation_allowed(app.handle(), *app.last_site_url, O + "/sign-in"));
  EXPECT_EQ(app.last_url(), std::nullopt);
}

// First open: the window is made with these settings and the target as its first page, then raised
// in this order.
TEST(SiteWindow, IsCreatedWithItsSettingsThenBroughtToFront) {
  BridgeApp app;
  const std::string target = O + "/tools/lol?tarrow_app=1";
  ASSERT_TRUE(open_moorhaven_window(app.handle(), target).has_value());

  const auto w = app.backend->window("moorhaven");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->config.label, "moorhaven");
  EXPECT_EQ(w->config.url, target);
  EXPECT_TRUE(w->config.remote);
  EXPECT_EQ(w->config.title, "MoorHaven");
  EXPECT_EQ(w->config.width, 1400);
  EXPECT_EQ(w->config.height, 900);
  EXPECT_TRUE(w->config.resizable);
  EXPECT_EQ(w->config.theme, shell::Theme::Dark);
  EXPECT_EQ(w->config.background, (shell::Rgba{11, 11, 13, 255}));
  EXPECT_EQ(w->config.webview_background, (shell::Rgba{11, 11, 13, 255}));
  // Plain http is allowed only to the loopback bridge port, under both its address and its name.
  EXPECT_THAT(w->config.plain_http_origins, ElementsAre("http://127.0.0.1:48721", "http://localhost:48721"));
  // Where a page that leaves itself for about:blank, with nothing to go back
  // to, gives way: the website's default page, whatever page the window
  // opened on.
  EXPECT_EQ(w->config.fallback_page, O + "/tools/sts2/reward-card-helper?tarrow_app=1");
  EXPECT_THAT(w->ops, ElementsAre("unminimize", "show", "focus"));
  // The first load passed the guard, which remembered it in the registered state.
  EXPECT_EQ(w->url, target);
  EXPECT_EQ(app.last_url(), target);
}

// Navigations made through the backend run the hook the window registered, so it applies the same
// guard as a direct call.
TEST(SiteWindow, HookOfTheWindowGuardsLaterNavigations) {
  BridgeApp app;
  // An empty target falls back to the website's default page.
  ASSERT_TRUE(open_moorhaven_window(app.handle(), "").has_value());
  EXPECT_EQ(app.backend->window("moorhaven")->url, website::default_page());

  const std::string sub = "https://help." + H + "/faq";
  EXPECT_TRUE(app.backend->navigate("moorhaven", sub));
  EXPECT_EQ(app.last_url(), sub);

  // Refused navigations leave the window on the subdomain page and reach the browser in the order
  // they were tried.
  EXPECT_FALSE(app.backend->navigate("moorhaven", O + "/sign-in"));
  EXPECT_FALSE(app.backend->navigate("moorhaven", "https://evil.example/"));
  EXPECT_EQ(app.backend->window("moorhaven")->url, sub);
  EXPECT_THAT(app.backend->opened_urls(), ElementsAre(O + "/sign-in", "https://evil.example/"));
  EXPECT_EQ(app.last_url(), sub);
}

// Each later open of the existing window raises it again and then replaces its page by script,
// leaving no history entry behind.
TEST(SiteWindow, OpenWindowIsBroughtToFrontThenSentToTheEscapedTarget) {
  BridgeApp app;
  ASSERT_TRUE(open_moorhaven_window(app.handle(), O).has_value());
  // Not parsed on this path: a malformed text is no failure.
  ASSERT_TRUE(open_moorhaven_window(app.handle(), "a\\b'c").has_value());
  ASSERT_TRUE(open_moorhaven_window(app.handle(), "").has_value());

  // The target is put in a single-quoted script string, so a\b'c is written as 'a\\b\'c':
  // backslashes doubled, quotes escaped. The empty target becomes the default page.
  EXPECT_THAT(
      app.backend->window("moorhaven")->ops,
      ElementsAre("unminimize", "show", "focus",  //
                  "unminimize", "show", "focus", "eval:window.location.replace('a\\\\b\\'c')", "unminimize",
                  "show", "focus", "eval:window.location.replace('" + website::default_page() + "')"));
  // Three opens create only one MoorHaven window, after the main and overlay windows that
  // BridgeApp creates itself.
  EXPECT_THAT(app.backend->created_order(), ElementsAre("main", "overlay", "moorhaven"));
}

// Raising and steering are best effort: once the window exists, a failing operation still leaves
// the open call successful.
TEST(SiteWindow, FailingWindowOperationsAreIgnored) {
  BridgeApp app;
  ASSERT_TRUE(open_moorhaven_window(app.handle(), O).has_value());
  app.backend->fail_window_ops("gone");
  EXPECT_TRUE(open_moorhaven_window(app.handle(), O + "/x").has_value());
}

// After the user closes it, the next open builds a new window on the new target, with a fresh list
// of operations.
TEST(SiteWindow, ClosedWindowIsCreatedAgain) {
  BridgeApp app;
  ASSERT_TRUE(open_moorhaven_window(app.handle(), O).has_value());
  app.backend->request_close("moorhaven");
  ASSERT_FALSE(app.backend->window("moorhaven").has_value());
  ASSERT_TRUE(open_moorhaven_window(app.handle(), O + "/tools/lol").has_value());
  const auto w = app.backend->window("moorhaven");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->config.url, O + "/tools/lol");
  EXPECT_THAT(w->ops, ElementsAre("unminimize", "show", "focus"));
}

// Characters a web view accepts raw, such as brackets and pipes, pass both the creation check and
// the guard on the first load.
TEST(SiteWindow, TargetsTheWebViewTakesOpenTheWindow) {
  BridgeApp app;
  const std::string target = O + "/tools/sts2/import?ids[]=1&f=a|b";
  ASSERT_TRUE(open_moorhaven_window(app.handle(), target).has_value());
  const auto w = app.backend->window("moorhaven");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->config.url, target);
  EXPECT_EQ(app.last_url(), target);
}

// The creation path parses its target; text with no scheme fails before any window exists, and the
// error adds a detail after the prefix.
TEST(SiteWindow, FailuresCreateNothing) {
  BridgeApp app;
  const auto invalid = open_moorhaven_window(app.handle(), "no scheme here");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error(), StartsWith("Invalid URL: "));
  EXPECT_GT(invalid.error().size(), std::string("Invalid URL: ").size());
  EXPECT_FALSE(app.backend->window("moorhaven").has_value());

  // A backend failure to create the window is passed on with the MoorHaven prefix and leaves no
  // window registered.
  app.backend->fail_create_window("the display is gone");
  const auto failed = open_moorhaven_window(app.handle(), O);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to create MoorHaven window: the display is gone");
  EXPECT_FALSE(app.backend->window("moorhaven").has_value());
}

}  // namespace
}  // namespace tarrow::bridge
