/*
 * Checks the texts and choices behind the server's own pages by calling the functions of
 * server_pages.h directly, with no server or browser running. Language choice, page wording and
 * path sorting are driven by tables, whose rows are independent inputs with their expected result.
 * The test for refused connections instead compares two variants of the same page, and of the load
 * guard, with each other. The tests share no state and can run in any order. Page wording is
 * matched by fragments, so a changed sentence in a page may need its fragment changed here.
 */
#include "platform/shell/server_pages.h"

#include <gtest/gtest.h>

namespace quorlen::shell {
namespace {

TEST(ServerPages, TheChosenLanguageComesFirstThenTheBrowsers) {
  struct Case {
    const char* name;
    std::optional<std::string_view> chosen;
    std::string_view accept_language;
    std::string_view locale;
  };
  // A chosen language outside the three counts as no choice: "de-DE" with the header "ms" gives
  // "ms-MY". In a header, unsupported entries are passed over, so "de-DE, fr;q=0.8, zh;q=0.7,
  // en;q=0.5" ends at zh and gives "zh-CN". A weight of q=0 means the browser refuses that
  // language, so "ms;q=0, zh-Hans;q=0.5" must not stop at ms.
  const Case cases[] = {
      {"chosen over the browser", "ms-MY", "zh-CN,zh;q=0.9", "ms-MY"},
      {"chosen Chinese", "zh-CN", "en-US", "zh-CN"},
      {"chosen, none of ours", "de-DE", "ms", "ms-MY"},
      {"the browser's Malay", std::nullopt, "ms-MY,ms;q=0.9,en;q=0.8", "ms-MY"},
      {"the browser's Chinese", std::nullopt, "zh-CN,zh;q=0.9", "zh-CN"},
      {"the first we have", std::nullopt, "de-DE, fr;q=0.8, zh;q=0.7, en;q=0.5", "zh-CN"},
      {"traditional Chinese is not ours", std::nullopt, "zh-TW,ms;q=0.5", "ms-MY"},
      {"refused by the browser", std::nullopt, "ms;q=0, zh-Hans;q=0.5", "zh-CN"},
      {"capitals", std::nullopt, "MS-my", "ms-MY"},
      {"nothing", std::nullopt, "", "en"},
      {"none of ours", std::nullopt, "de, fr", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_locale(c.chosen, c.accept_language), c.locale);
  }
}

// Each page names what happened and how to get in again, in each of the three languages.
TEST(ServerPages, EveryPageSaysWhatHappenedAndHowToGetInInEachLanguage) {
  // The lang attribute is kept apart from the locale because they can differ: "ms-MY" is written
  // as "ms", while "zh-CN" stays whole.
  struct Case {
    ServerPage page;
    std::string_view locale;
    std::string_view lang;
    std::string_view says;
    std::string_view how;
  };
  // Seven pages in three languages make 21 rows. Nothing here walks the enum, so a new ServerPage
  // is only covered once its three rows are added.
  const Case cases[] = {
      {ServerPage::spent_launch, "en", "en", "has been used or has expired", "start it again"},
      {ServerPage::spent_launch, "ms-MY", "ms", "telah digunakan atau telah tamat tempoh",
       "mulakannya semula"},
      {ServerPage::spent_launch, "zh-CN", "zh-CN", "此地址已被使用或已过期", "请重新启动它"},
      {ServerPage::no_session, "en", "en", "This tab has no access to Quorlen.", "start it again"},
      {ServerPage::no_session, "ms-MY", "ms", "Tab ini tiada akses kepada Quorlen.",
       "mulakannya semula"},
      {ServerPage::no_session, "zh-CN", "zh-CN", "此标签页无权访问 Quorlen。", "请重新启动它"},
      {ServerPage::outside_session, "en", "en", "not part of Quorlen", "start it again"},
      {ServerPage::outside_session, "ms-MY", "ms", "bukan sebahagian daripada Quorlen",
       "mulakannya semula"},
      {ServerPage::outside_session, "zh-CN", "zh-CN", "此地址不属于 Quorlen", "请重新启动它"},
      {ServerPage::no_access, "en", "en", "This request has no access", "start it again"},
      {ServerPage::no_access, "ms-MY", "ms", "Permintaan ini tiada akses", "mulakannya semula"},
      {ServerPage::no_access, "zh-CN", "zh-CN", "此请求无权访问", "请重新启动它"},
      {ServerPage::header_too_large, "en", "en",
       "Clear this browser's cookies for the site 127.0.0.1", "start it again"},
      {ServerPage::header_too_large, "ms-MY", "ms",
       "Kosongkan kuki pelayar ini untuk tapak 127.0.0.1", "mulakannya semula"},
      {ServerPage::header_too_large, "zh-CN", "zh-CN", "请清除此浏览器中网站 127.0.0.1 的 Cookie",
       "请重新启动它"},
      {ServerPage::earlier_start, "en", "en", "If Quorlen printed a new address, open that one",
       "start it again"},
      {ServerPage::earlier_start, "ms-MY", "ms", "Jika Quorlen mencetak alamat baharu",
       "mulakannya semula"},
      {ServerPage::earlier_start, "zh-CN", "zh-CN", "此页面打开后 Quorlen 已重新启动",
       "请重新启动它"},
      {ServerPage::no_session_refusing_others, "en", "en",
       "Another user of this computer is opening many connections", "start it again"},
      {ServerPage::no_session_refusing_others, "ms-MY", "ms",
       "Seorang pengguna lain pada komputer ini", "mulakannya semula"},
      {ServerPage::no_session_refusing_others, "zh-CN", "zh-CN", "此电脑上的另一位用户",
       "请重新启动它"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::string(c.says));
    const std::string html = server_page(c.page, c.locale);
    // The match is exact from the first byte: a space, a line break or another attribute before
    // the closing bracket of the html tag fails it.
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html><html lang=\"" + std::string(c.lang) + "\">"));
    EXPECT_NE(html.find(c.says), std::string::npos);
    EXPECT_NE(html.find(c.how), std::string::npos);
  }
  EXPECT_NE(server_page(ServerPage::header_too_large, "en").find("Too many cookies for 127.0.0.1"),
            std::string::npos);
}

// While the server refuses other users' connections, the no-session page and the page's
// load guard say so instead of sending the user to clear cookies; the page still renews
// the tab's cookie first.
TEST(ServerPages, WhileRefusingOthersTheNoSessionWordsNameTheFloodNotTheCookies) {
  for (std::string_view locale : {"en", "ms-MY", "zh-CN"}) {
    SCOPED_TRACE(locale);
    const std::string plain = server_page(ServerPage::no_session, locale);
    const std::string refusing = server_page(ServerPage::no_session_refusing_others, locale);
    // The phrases of all three languages are looked for in each page, so advice left in the wrong
    // language is caught too. A phrase that is absent passes, so these must follow any rewording
    // of the cookie advice.
    for (std::string_view clear : {"Clearing this browser", "Mengosongkan kuki", "清除此浏览器"}) {
      EXPECT_EQ(refusing.find(clear), std::string::npos) << clear;
    }
    EXPECT_EQ(server_page_policy(ServerPage::no_session_refusing_others),
              server_page_policy(ServerPage::no_session));
    // All that precedes the end of the head must be identical, so the two pages may differ only
    // after it.
    EXPECT_EQ(refusing.substr(0, refusing.find("</head>")), plain.substr(0, plain.find("</head>")));
    // The 4 is the length of "<h1>", so words becomes the bare heading, taken from the page itself
    // rather than repeated here.
    const std::string title = refusing.substr(refusing.find("<h1>") + 4);
    const std::string words(title.substr(0, title.find("</h1>")));
    // The guard must hold the heading character for character, so escaping it differently in the
    // script and in the HTML would fail here.
    EXPECT_NE(std::string(page_load_guard(locale, true)).find(words), std::string::npos);
    EXPECT_EQ(std::string(page_load_guard(locale, false)).find(words), std::string::npos);
    // The two guards differ in text, so each needs its own hash; a policy carrying the other's
    // would make the browser refuse the script.
    EXPECT_NE(page_load_guard_hash(locale, true), page_load_guard_hash(locale, false));
  }
}

// Only a path of the form of a session's is taken for one of an earlier start.
TEST(ServerPages, APathOfAnotherSessionIsOfAnEarlierStart) {
  const std::string session = "/s/0123456789abcdef0123456789abcdef/";
  struct Case {
    std::string path;
    ServerPage page;
  };
  // The near misses each break one part of the form: the closing slash is gone, some digits are
  // upper case, or there are 31 or 33 digits instead of 32.
  const Case cases[] = {
      {session, ServerPage::earlier_start},
      {session + "__quorlen__/bridge.js", ServerPage::earlier_start},
      {session.substr(0, session.size() - 1), ServerPage::outside_session},
      {"/s/0123456789ABCDEF0123456789abcdef/", ServerPage::outside_session},
      {"/s/0123456789abcdef0123456789abcde/", ServerPage::outside_session},
      {"/s/0123456789abcdef0123456789abcdef0/", ServerPage::outside_session},
      {"/", ServerPage::outside_session},
      {"/index.html", ServerPage::outside_session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the path is passed in, so the running session's own path would also come back as
    // earlier_start; a caller has to rule that one out first.
    EXPECT_EQ(page_outside_session(c.path), c.page);
  }
}

}  // namespace
}  // namespace quorlen::shell
