#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlen::shell {

// The pages the page's server answers by itself, each saying what happened and how to get
// in again.
enum class ServerPage {
  spent_launch,      // a launch address opened after its time, or a second time
  no_session,        // a navigation of the page without the session's cookie
  outside_session,   // a path outside the session
  no_access,         // any other request that is not the page's (another Host, say)
  header_too_large,  // the browser sent more cookies than the server reads
  earlier_start,     // a path of the session of an earlier start
  // The no-session page while the server refuses connections of other users: what cut
  // the tab off is more likely that than its cookie.
  no_session_refusing_others,
};

// The page for a path outside the session: earlier_start for one of another session
// ("/s/<32 lower-case hex>/..."), which only an earlier start can have made; else
// outside_session.
ServerPage page_outside_session(std::string_view path);

// The interface language of a server page: chosen ("en", "ms-MY", "zh-CN") when it is one
// of them, else the first of the three that accept_language (an Accept-Language header)
// names, else English.
std::string_view page_locale(std::optional<std::string_view> chosen,
                             std::string_view accept_language);

// The Content-Security-Policy of a server page: nothing runs, but the no-session pages' one
// script, which asks for the tab's cookie again with the key the tab keeps and reloads.
std::string server_page_policy(ServerPage page);

// The whole HTML page in locale (one of page_locale's answers).
std::string server_page(ServerPage page, std::string_view locale);

// The script the server puts in the page before the page's own scripts. When a script or
// stylesheet of the page is refused as it loads (the tab's cookie pushed out of the browser
// meanwhile), the tab renews its cookie with the key it keeps and loads the page again,
// once; a load that fails again, or a tab without the key, ends on the no-session page's
// words (in locale; the words of no_session_refusing_others when refusing_others), never on
// a blank page.
std::string_view page_load_guard(std::string_view locale, bool refusing_others = false);
// The policy source that lets that script run: "'sha256-<base64>'".
std::string_view page_load_guard_hash(std::string_view locale, bool refusing_others = false);

}  // namespace quorlen::shell
