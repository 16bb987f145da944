/*
 * Writes the HTML pages that tell a browser why it cannot get into Quorlen, and a guard script
 * that shows the no-session words when a page's script or stylesheet fails to load. page_locale
 * settles the language; the pages, the guard and its hash then take their words by that locale.
 * The policies admit inline scripts by hash, so a script and its hash have to come from the same
 * text. The tables of words are joined by position in kCatalogues.
 */
#include "platform/shell/server_pages.h"

#include <array>

#include "common/ascii_text.h"
#include "common/base64.h"
#include "common/hashing.h"
#include "common/json_writer.h"

namespace quorlen::shell {

namespace {

struct PageText {
  std::string_view title;
  std::string_view body;
};

// page_text works out an entry's position from its address, so entries are handed on by reference
// to the element in kCatalogues; a copy would give a meaningless index.
struct Catalogue {
  std::string_view locale;
  std::string_view html_lang;
  std::string_view how_to_get_in;
  // In the order of ServerPage.
  std::array<PageText, 5> pages;
};

// The first entry is the fallback of catalogue_of. A new language also needs an entry at the same
// position in kEarlierStart and kRefusingOthers, a case in locale_of_tag and room for two more
// guards in load_guard.
constexpr std::array<Catalogue, 3> kCatalogues{{
    {"en",
     "en",
     "To open Quorlen, start it again: it opens its window, or, when serving, prints a new "
     "address to open.",
     {{{"This Quorlen address can no longer be opened",
        "A launch address opens Quorlen once, within 60 seconds of being printed; this one has "
        "been used or has expired. Your work is kept."},
       {"This tab has no access to Quorlen",
        "This tab has no access to Quorlen. It was opened from a saved or copied address, or "
        "this browser no longer holds the tab's session cookie: other pages' cookies for "
        "127.0.0.1 may have pushed Quorlen's out. Clearing this browser's cookies for the site "
        "127.0.0.1 (in the browser's settings, under cookies and site data) prevents it. Your "
        "work is kept."},
       {"This address is not part of Quorlen",
        "Quorlen answers only under the address its window opens, which is new at each start. "
        "Your work is kept."},
       {"This request has no access to Quorlen",
        "Quorlen answers only its own window, under the address it opens."},
       {"Too many cookies for 127.0.0.1 in this browser",
        "This browser sends so many cookies to 127.0.0.1 (other pages on this computer stored "
        "them) that Quorlen cannot read its requests. Clear this browser's cookies for the site "
        "127.0.0.1 (in the browser's settings, under cookies and site data), then start Quorlen "
        "again. Your work is kept."}}}},
    {"ms-MY",
     "ms",
     "Untuk membuka Quorlen, mulakannya semula: ia membuka tetingkapnya, atau, semasa hanya "
     "melayan, mencetak alamat baharu untuk dibuka.",
     {{{"Alamat Quorlen ini tidak boleh dibuka lagi",
        "Alamat pelancaran membuka Quorlen sekali sahaja, dalam masa 60 saat selepas ia "
        "dicetak; alamat ini telah digunakan atau telah tamat tempoh. Kerja anda disimpan."},
       {"Tab ini tiada akses kepada Quorlen",
        "Tab ini tiada akses kepada Quorlen. Ia dibuka daripada alamat yang disimpan atau "
        "disalin, atau pelayar ini tidak lagi memegang kuki sesi tab ini: kuki halaman lain "
        "untuk 127.0.0.1 mungkin telah menolak keluar kuki Quorlen. Mengosongkan kuki pelayar "
        "ini untuk tapak 127.0.0.1 (dalam tetapan pelayar, di bawah kuki dan data tapak) "
        "mencegahnya. Kerja anda disimpan."},
       {"Alamat ini bukan sebahagian daripada Quorlen",
        "Quorlen hanya menjawab di bawah alamat yang dibuka oleh tetingkapnya, yang baharu pada "
        "setiap permulaan. Kerja anda disimpan."},
       {"Permintaan ini tiada akses kepada Quorlen",
        "Quorlen hanya menjawab tetingkapnya sendiri, di bawah alamat yang dibukanya."},
       {"Terlalu banyak kuki untuk 127.0.0.1 dalam pelayar ini",
        "Pelayar ini menghantar begitu banyak kuki kepada 127.0.0.1 (disimpan oleh halaman lain "
        "pada komputer ini) sehingga Quorlen tidak dapat membaca permintaannya. Kosongkan kuki "
        "pelayar ini untuk tapak 127.0.0.1 (dalam tetapan pelayar, di bawah kuki dan data "
        "tapak), kemudian mulakan Quorlen semula. Kerja anda disimpan."}}}},
    {"zh-CN",
     "zh-CN",
     "要再次打开 Quorlen，请重新启动它：它会打开自己的窗口，或在仅服务模式下输出一个新地址供打开。",
     {{{"此 Quorlen 地址已无法打开",
        "启动地址只能打开 Quorlen 一次，且须在输出后 60 "
        "秒内打开；此地址已被使用或已过期。您的工作已保存。"},
       {"此标签页无权访问 Quorlen",
        "此标签页无权访问 "
        "Quorlen。它是从保存或复制的地址打开的，或者此浏览器已不再保存此标签页的会话 "
        "Cookie：其他网页为 127.0.0.1 存储的 Cookie 可能已将 Quorlen 的 Cookie "
        "挤出。清除此浏览器中网站 127.0.0.1 的 Cookie（在浏览器设置的“Cookie "
        "和网站数据”中）可防止这种情况。您的工作已保存。"},
       {"此地址不属于 Quorlen",
        "Quorlen 只在其窗口打开的地址下应答，该地址在每次启动时都是新的。您的工作已保存。"},
       {"此请求无权访问 Quorlen", "Quorlen 只应答它自己的窗口，即它所打开的地址。"},
       {"此浏览器中 127.0.0.1 的 Cookie 过多",
        "此浏览器向 127.0.0.1 发送的 Cookie 过多（由此电脑上的其他网页存储），Quorlen "
        "无法读取其请求。请清除此浏览器中网站 127.0.0.1 的 Cookie（在浏览器设置的“Cookie "
        "和网站数据”中），然后重新启动 Quorlen。您的工作已保存。"}}}},
}};

// The page for an address of an earlier start, in the order of kCatalogues: each start
// serves under a new session, on the port of the last one when it was free.
constexpr std::array<PageText, 3> kEarlierStart{{
    {"This address is from an earlier start of Quorlen",
     "Quorlen was started again after this page was opened, and each start has an address of "
     "its own. If Quorlen printed a new address, open that one. Your work is kept."},
    {"Alamat ini daripada permulaan Quorlen yang lebih awal",
     "Quorlen telah dimulakan semula selepas halaman ini dibuka, dan setiap permulaan mempunyai "
     "alamatnya sendiri. Jika Quorlen mencetak alamat baharu, bukalah alamat itu. Kerja anda "
     "disimpan."},
    {"此地址来自 Quorlen 之前的一次启动",
     "此页面打开后 Quorlen 已重新启动，每次启动都有自己的地址。如果 Quorlen "
     "输出了新地址，请打开那个地址。您的工作已保存。"},
}};

// The no-session page while other users' connections are refused, in the order of
// kCatalogues.
constexpr std::array<PageText, 3> kRefusingOthers{{
    {"This tab has no access to Quorlen just now",
     "Another user of this computer is opening many connections to Quorlen, which refuses "
     "them; this tab's request may have been lost among them. Its cookies are not the cause: "
     "reload the tab in a moment. Your work is kept."},
    {"Tab ini tiada akses kepada Quorlen buat masa ini",
     "Seorang pengguna lain pada komputer ini sedang membuka banyak sambungan kepada Quorlen, "
     "yang ditolaknya; permintaan tab ini mungkin hilang di antaranya. Kuki tab ini bukan "
     "puncanya: muat semula tab ini sebentar lagi. Kerja anda disimpan."},
    {"此标签页暂时无法访问 Quorlen",
     "此电脑上的另一位用户正在向 Quorlen 打开大量连接，Quorlen "
     "正在拒绝这些连接；此标签页的请求可能在其中丢失。原因不在 Cookie："
     "请稍后重新加载此标签页。您的工作已保存。"},
}};

// Gives a reference into kCatalogues itself, since callers take the position from its address. A
// locale without an entry gets English.
const Catalogue& catalogue_of(std::string_view locale) {
  for (const Catalogue& c : kCatalogues) {
    if (c.locale == locale) return c;
  }
  return kCatalogues[0];
}

// The interface locale a language tag of Accept-Language stands for, if any: Malay, and
// Chinese but for its traditional forms.
std::optional<std::string_view> locale_of_tag(std::string_view tag) {
  const std::string_view primary = tag.substr(0, tag.find('-'));
  if (equals_ignoring_ascii_case(primary, "en")) return "en";
  if (equals_ignoring_ascii_case(primary, "ms")) return "ms-MY";
  if (equals_ignoring_ascii_case(primary, "zh")) {
    // The primary part is "zh" here, so 3 skips it and the hyphen; a bare "zh" leaves nothing to
    // compare and ends as zh-CN.
    const std::string_view rest = primary.size() < tag.size() ? tag.substr(3) : "";
    for (std::string_view traditional : {"tw", "hk", "mo", "hant"}) {
      // Only the first subtag after "zh" decides: "zh-Hant-TW" gives "Hant" and no locale,
      // "zh-Hans-HK" gives "Hans" and so zh-CN.
      if (equals_ignoring_ascii_case(rest.substr(0, rest.find('-')), traditional))
        return std::nullopt;
    }
    return "zh-CN";
  }
  return std::nullopt;
}

// The no-session page's one script. A tab that keeps the bridge key (its cookie was pushed
// out of the browser) has its cookie set again and reloads, once until the page loads; any
// other tab, or a renewal refused, shows the page's words.
constexpr std::string_view kRenewalScript =
    "(function () {"
    "var root = document.documentElement, key = null, tried = null;"
    "var base = /^\\/s\\/[0-9a-f]{32}\\//.exec(window.location.pathname);"
    "try {"
    "key = window.sessionStorage.getItem(\"quorlen.bridgeKey\");"
    "tried = window.sessionStorage.getItem(\"quorlen.renewing\");"
    "window.sessionStorage.removeItem(\"quorlen.renewing\");"
    "} catch (e) {}"
    "if (key === null || tried !== null || base === null) return;"
    "root.hidden = true;"
    "function show() { root.hidden = false; }"
    "fetch(base[0] + \"__quorlen__/renew\", {method: \"POST\", headers: {\"Quorlen-Key\": key},"
    " credentials: \"same-origin\"}).then(function (response) {"
    "if (response.status !== 204) return show();"
    "try { window.sessionStorage.setItem(\"quorlen.renewing\", \"1\"); } catch (e) {}"
    "window.location.reload();"
    "}, show);"
    "})();";

// The guard's script, after its words. The flag "quorlen.renewing" is the no-session
// page's too: set before each reload made for a refused load, cleared once a page has loaded
// whole, so that a tab whose browser keeps no cookie reloads once, then says why.
constexpr std::string_view kLoadGuardScript =
    "var flag = \"quorlen.renewing\", failed = false;"
    "function stored(use) { try { return use(window.sessionStorage); } catch (e) { return null; } }"
    "function show() {"
    "var write = function () {"
    "document.documentElement.lang = words.lang;"
    "var body = document.body || document.documentElement.appendChild("
    "document.createElement(\"body\"));"
    "body.replaceChildren();"
    "[[\"h1\", words.title], [\"p\", words.body], [\"p\", words.how]].forEach(function (part) {"
    "var element = document.createElement(part[0]);"
    "element.textContent = part[1];"
    "body.appendChild(element);"
    "});"
    "};"
    "if (document.readyState === \"loading\") document.addEventListener(\"DOMContentLoaded\", "
    "write);"
    "else write();"
    "}"
    "window.addEventListener(\"error\", function (event) {"
    "var target = event.target;"
    "if (failed || !target || !(target.tagName === \"SCRIPT\" ||"
    " (target.tagName === \"LINK\" && target.rel === \"stylesheet\"))) return;"
    "failed = true;"
    "var key = stored(function (s) { return s.getItem(\"quorlen.bridgeKey\"); });"
    "var tried = stored(function (s) { return s.getItem(flag); });"
    "var base = /^\\/s\\/[0-9a-f]{32}\\//.exec(window.location.pathname);"
    "if (tried !== null) { stored(function (s) { s.removeItem(flag); }); return show(); }"
    "function again() {"
    "stored(function (s) { s.setItem(flag, \"1\"); });"
    "window.location.reload();"
    "}"
    "if (key === null || base === null) return again();"
    "fetch(base[0] + \"__quorlen__/renew\", {method: \"POST\", headers: {\"Quorlen-Key\": key},"
    " credentials: \"same-origin\"}).then(again, again);"
    "}, true);"
    "window.addEventListener(\"load\", function () {"
    "if (!failed) stored(function (s) { s.removeItem(flag); });"
    "});"
    "})();";

// The policy's source that allows exactly this inline script: "'sha256-<Base64>'".
std::string script_hash_source(std::string_view script) {
  // The Base64 is of the raw digest bytes, not of hex text. The browser hashes the content of the
  // script element, so a difference of one space keeps the script from running.
  const Sha256Digest digest = sha256(script);
  const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return "'sha256-" + base64_encode(bytes) + "'";
}

struct LoadGuard {
  std::string script;
  std::string hash;
};

// The words of page in the catalogue c.
const PageText& page_text(const Catalogue& c, ServerPage page) {
  const size_t at = static_cast<size_t>(&c - kCatalogues.data());
  // These two pages have their words outside Catalogue::pages, so they are dealt with before the
  // index below, which holds only for the pages listed there.
  if (page == ServerPage::earlier_start) return kEarlierStart[at];
  if (page == ServerPage::no_session_refusing_others) return kRefusingOthers[at];
  return c.pages[static_cast<size_t>(page)];
}

// The guards are built together at the first call and live until the program ends, which lets
// page_load_guard and page_load_guard_hash return views. A local static is initialised once, even
// when several threads call.
const LoadGuard& load_guard(std::string_view locale, bool refusing_others) {
  // The plain ones, then those while refusing.
  static const std::array<LoadGuard, 6> guards = [] {
    std::array<LoadGuard, 6> made;
    for (size_t i = 0; i < made.size(); ++i) {
      // The first three rounds take the plain words, the last three the refusing ones: i = 4 gives
      // 4 % 3 = 1, so ms-MY with its refusing words.
      const Catalogue& c = kCatalogues[i % kCatalogues.size()];
      const PageText& text =
          page_text(c, i < kCatalogues.size() ? ServerPage::no_session
                                              : ServerPage::no_session_refusing_others);
      // Opens the function that the end of kLoadGuardScript closes, and declares the words its
      // show function reads; neither part is a whole script alone.
      std::string script = "(function () {var words = {\"lang\": ";
      script += json::quote(c.html_lang);
      script += ", \"title\": " + json::quote(text.title);
      script += ", \"body\": " + json::quote(text.body);
      script += ", \"how\": " + json::quote(c.how_to_get_in);
      script += "};";
      script += kLoadGuardScript;
      // Taken when the script is whole and before it is moved from. The words are part of the
      // hashed text, so a hash fits only its own language and variant.
      std::string hash = script_hash_source(script);
      made[i] = {std::move(script), std::move(hash)};
    }
    return made;
  }();
  // For zh-CN while others are refused this is 2 + 3 = 5, the last guard.
  return guards[static_cast<size_t>(&catalogue_of(locale) - kCatalogues.data()) +
                (refusing_others ? kCatalogues.size() : 0)];
}

// Asked by both server_page and server_page_policy, so that the pages that carry kRenewalScript
// are the ones whose policy lets it run.
bool asks_for_renewal(ServerPage page) {
  return page == ServerPage::no_session || page == ServerPage::no_session_refusing_others;
}

}  // namespace

// The text has to go unchanged into an inline script, ahead of the scripts and stylesheets it
// watches: the error event of a failed load does not bubble, so only a capturing listener that is
// already registered sees it.
std::string_view page_load_guard(std::string_view locale, bool refusing_others) {
  return load_guard(locale, refusing_others).script;
}

// Belongs to the script got with the same two arguments; with either one different the browser
// would not run the guard. The single quotes a policy source needs are included.
std::string_view page_load_guard_hash(std::string_view locale, bool refusing_others) {
  return load_guard(locale, refusing_others).hash;
}

std::string server_page_policy(ServerPage page) {
  if (!asks_for_renewal(page)) return "default-src 'none'";
  // The renewal script holds no words of the page, so one policy serves each language. Without
  // connect-src, default-src would block the script's own fetch to renew the cookie.
  static const std::string policy = "default-src 'none'; script-src " +
                                    script_hash_source(kRenewalScript) + "; connect-src 'self'";
  return policy;
}

// A chosen locale wins if a catalogue has it, then the first usable language of the header, then
// English. For "fr, ms;q=0.8, en;q=0.5", fr has no locale and the result is ms-MY.
std::string_view page_locale(std::optional<std::string_view> chosen,
                             std::string_view accept_language) {
  if (chosen) {
    for (const Catalogue& c : kCatalogues) {
      if (c.locale == *chosen) return c.locale;
    }
  }
  // The browser lists its languages in the order of preference; one it refuses (q=0) counts
  // for none.
  while (!accept_language.empty()) {
    const size_t comma = accept_language.find(',');
    std::string_view entry = accept_language.substr(0, comma);
    // The rest is cut off before the entry is examined, so that the continue below still moves on
    // and the loop ends. Without a comma the entry is all that was left.
    accept_language = comma == std::string_view::npos ? "" : accept_language.substr(comma + 1);
    const size_t semicolon = entry.find(';');
    const std::string_view tag = trim_http_space(entry.substr(0, semicolon));
    if (semicolon != std::string_view::npos) {
      std::string_view weight = trim_http_space(entry.substr(semicolon + 1));
      // Only zeros and dots after "q=" mean a refusal: "q=0" and "q=0.000" are skipped, while
      // "q=0.8" is kept for its 8. Weights above zero are not compared.
      if (weight.starts_with("q=") &&
          weight.substr(2).find_first_not_of("0.") == std::string_view::npos) {
        continue;
      }
    }
    if (auto locale = locale_of_tag(tag)) return *locale;
  }
  return "en";
}

// The words go into the HTML unescaped, so the tables must hold no markup characters meant as
// text. locale only selects a catalogue and is not written out itself.
std::string server_page(ServerPage page, std::string_view locale) {
  const Catalogue& c = catalogue_of(locale);
  const PageText& text = page_text(c, page);
  std::string html = "<!DOCTYPE html><html lang=\"";
  html += c.html_lang;
  html += "\"><head><meta charset=\"utf-8\"><title>Quorlen</title>";
  // In the head the script runs before the body is parsed, so it can hide the root first, and a
  // tab that gets its cookie renewed does not flash the message.
  if (asks_for_renewal(page)) {
    html += "<script>";
    // Nothing may be added between the tags, not even a line break: the policy's hash covers
    // exactly this text.
    html += kRenewalScript;
    html += "</script>";
  }
  html += "</head><body><h1>";
  html += text.title;
  html += "</h1><p>";
  html += text.body;
  html += "</p><p>";
  html += c.how_to_get_in;
  html += "</p></body></html>";
  return html;
}

// Judges by shape alone: "/s/", 32 lower-case hex digits, a slash. No session is looked up, so a
// path of the running one would give earlier_start too. Both scripts repeat this shape in their
// base pattern, which has to change along with it.
ServerPage page_outside_session(std::string_view path) {
  constexpr std::string_view kPrefix = "/s/";
  constexpr size_t kSessionDigits = 32;
  // The closing slash is at index 3 + 32 = 35, so the path needs at least 36 characters; the size
  // is tested first to keep that index in range.
  if (!path.starts_with(kPrefix) || path.size() <= kPrefix.size() + kSessionDigits ||
      path[kPrefix.size() + kSessionDigits] != '/') {
    return ServerPage::outside_session;
  }
  for (char c : path.substr(kPrefix.size(), kSessionDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return ServerPage::outside_session;
  }
  return ServerPage::earlier_start;
}

}  // namespace quorlen::shell
