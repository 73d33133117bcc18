// The page shown in place of an outside page that could not be loaded.
#include "shell/error_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarrow::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ErrorPage, ContrastRatiosAreTheUsualOnes) {
  EXPECT_DOUBLE_EQ(contrast_ratio({0, 0, 0, 255}, {255, 255, 255, 255}), 21.0);
  EXPECT_DOUBLE_EQ(contrast_ratio({11, 11, 13, 255}, {11, 11, 13, 255}), 1.0);
  // The engine's black text on the site window's background.
  EXPECT_NEAR(contrast_ratio({0, 0, 0, 255}, {11, 11, 13, 255}), 1.06, 0.01);
}

TEST(ErrorPage, ItsTextReadsOnAnyBackground) {
  // The windows' own colours, white, and the middle greys where neither
  // near-white nor near-black text would do.
  const Rgba backgrounds[] = {{11, 11, 13, 255},    {13, 19, 34, 255},    {255, 255, 255, 255},
                              {0, 0, 0, 255},       {118, 118, 118, 255}, {119, 119, 119, 255},
                              {128, 128, 128, 255}, {255, 0, 0, 255},     {0, 0, 255, 255}};
  for (const Rgba& bg : backgrounds) {
    SCOPED_TRACE(::testing::Message() << int(bg.r) << "," << int(bg.g) << "," << int(bg.b));
    EXPECT_GE(contrast_ratio(text_colour_on(bg), bg), 4.5);
    EXPECT_GE(contrast_ratio(text_colour_on(bg, true), bg), 4.5);
  }
  const std::string page =
      error_page_html({11, 11, 13, 255}, "https://moorhaven.app/x", "Connection refused");
  EXPECT_THAT(page, HasSubstr("background: rgb(11, 11, 13)"));
  EXPECT_THAT(page, HasSubstr("color: rgb(236, 236, 240)"));
}

TEST(ErrorPage, SaysWhatHappenedAndShowsTextsNeverAsMarkup) {
  const std::string url = "https://moorhaven.app:8443/p?code=c0de&b=\"x\"<script>alert('u')</script>";
  const std::string page =
      error_page_html({11, 11, 13, 255}, url, "Could not connect: <b>refused</b> & 'gone'");
  EXPECT_THAT(page, HasSubstr("The website could not be reached"));
  EXPECT_THAT(page,
              HasSubstr("Reason: <span class=\"muted\">Could not connect: &lt;b&gt;refused&lt;/b&gt; &amp; "
                        "&#39;gone&#39;</span>"));
  // Of the address, the site is shown; the whole of it only in the link to
  // try again.
  EXPECT_THAT(
      page, HasSubstr("could not load a page from <span class=\"muted\">https://moorhaven.app:8443</span>"));
  EXPECT_THAT(page,
              HasSubstr("<a href=\"https://moorhaven.app:8443/p?code=c0de&amp;b=&quot;x&quot;&lt;script&gt;"
                        "alert(&#39;u&#39;)&lt;/script&gt;\">Try again</a>"));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("<b>")));
  const std::string odd = error_page_html({11, 11, 13, 255}, "javascript:alert(1)", "no");
  EXPECT_THAT(odd, HasSubstr("could not load a page from <span class=\"muted\">the website</span>"));
  EXPECT_THAT(odd, Not(HasSubstr("<a ")));
}

}  // namespace
}  // namespace tarrow::shell
