/*
 * Builds the complete HTTP answers, head and HTML page in one string, that the loopback listener
 * sends back to the browser. An answer grows from the inside out: a function supplies the content,
 * `page` wraps it in a document with the shared style and logo, and `response` puts the status
 * line and headers in front. The three fixed answers are built on first use and copied out after
 * that, while the redirect is built anew for each call because it carries the sign-in URL.
 */
#include <string>
#include <string_view>

#include "application/auth/callback_listener.h"

// The pages the browser sees at the end of a sign-in. Static text only: nothing the browser
// sent is ever written into them.
namespace nuvari {
namespace {

// The dark scheme redefines just the custom properties, so the rules below serve both schemes; a
// colour added to one list needs its counterpart in the other. The style is inlined because the
// content security policy sent by `response` blocks external stylesheets.
constexpr std::string_view kStyle = R"CSS(
:root{color-scheme:light dark;--bg:#e8eaed;--card:#ffffff;--border:#e5e7eb;--text:#111827;--lead:#4b5563;--hint:#6b7280;--btn:#111827;--btn-hover:#374151;--btn-text:#ffffff;--note-bg:#f0f9ff;--note-border:#bae6fd;--note-text:#082f49;--note-icon:#0284c7}
@media (prefers-color-scheme:dark){:root{--bg:#0a0a0a;--card:rgba(255,255,255,.04);--border:rgba(255,255,255,.08);--text:#ffffff;--lead:#a1a1aa;--hint:#a1a1aa;--btn:#ffffff;--btn-hover:#e4e4e7;--btn-text:#111827;--note-bg:rgba(56,189,248,.1);--note-border:rgba(56,189,248,.2);--note-text:#e0f2fe;--note-icon:#7dd3fc}}
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;background:var(--bg);color:var(--text);font-family:ui-sans-serif,system-ui,-apple-system,BlinkMacSystemFont,"Segoe UI","Hiragino Sans","Noto Sans JP",sans-serif}
main{width:100%;max-width:28rem}
.card{display:flex;flex-direction:column;align-items:center;text-align:center;padding:32px;border:1px solid var(--border);border-radius:16px;background:var(--card);box-shadow:0 1px 3px rgba(0,0,0,.06)}
.logo{width:48px;height:48px}
h1{margin:24px 0 0;font-size:1.125rem;line-height:1.75rem;font-weight:600}
.lead{margin:8px 0 0;font-size:.875rem;line-height:1.5rem;color:var(--lead)}
.note{display:flex;gap:12px;width:100%;text-align:left;margin:20px 0 0;padding:12px 16px;border:1px solid var(--note-border);border-radius:12px;background:var(--note-bg);color:var(--note-text);font-size:.875rem;line-height:1.5rem;font-weight:500}
.note svg{flex:none;margin-top:4px;color:var(--note-icon)}
.return-link{display:inline-flex;align-items:center;justify-content:center;min-height:44px;margin-top:24px;padding:8px 16px;border-radius:8px;background:var(--btn);color:var(--btn-text);font-size:.875rem;line-height:1.25rem;font-weight:500;text-decoration:none;transition:background-color .15s}
.return-link:hover{background:var(--btn-hover)}
.return-link:focus-visible{outline:2px solid var(--btn);outline-offset:2px}
@media (prefers-reduced-motion:reduce){.return-link{transition:none}}
.hint{margin:16px 0 0;font-size:.75rem;line-height:1.25rem;color:var(--hint)}
)CSS";

// Inline SVG, since an image loaded by URL would be stopped by `default-src 'none'`.
constexpr std::string_view kLogo =
    R"(<svg class="logo" role="img" aria-label="Nuvari" viewBox="0 0 48 48" width="48" height="48" xmlns="http://www.w3.org/2000/svg">)"
    R"(<rect width="48" height="48" rx="12" fill="#111827"/>)"
    R"(<path d="M14 34V14h4l12 13V14h4v20h-4L18 21v13z" fill="#ffffff"/></svg>)";

// Drawn in `currentColor`, so the `.note svg` rule colours it in both schemes. Hidden from screen
// readers because the text beside it carries the meaning.
constexpr std::string_view kPadlock =
    R"(<svg aria-hidden="true" viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.5" xmlns="http://www.w3.org/2000/svg">)"
    R"(<rect x="3" y="7" width="10" height="7" rx="1.5"/><path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2"/></svg>)";

// Both arguments are inserted unescaped, so they must already be valid markup. The content must
// hold an element with the id `result-title`, which the section's `aria-labelledby` points to.
std::string page(std::string_view title, std::string_view content) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\"><title>";
  html += title;
  html += " | Nuvari</title><style>";
  html += kStyle;
  html += "</style></head><body><main><section class=\"card\" aria-labelledby=\"result-title\">";
  html += kLogo;
  html += content;
  html += "</section></main></body></html>\n";
  return html;
}

// `extra_headers` is pasted straight before `Content-Type`, so it must be empty or whole header
// lines, each ending in CRLF. Without that ending the next header would run into it, and a blank
// line would end the head early.
std::string response(std::string_view status, const std::string& body,
                     std::string_view extra_headers = {}) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\n";
  head += extra_headers;
  // The length counts bytes, not characters: the five kana of サインイン take 15 bytes in UTF-8. The
  // last CRLF pair is the blank line that separates head from body.
  head +=
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
      "'none'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Cache-Control: no-store\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + body;
}

}  // namespace

// Sent as soon as the state matches, before `wait_for_auth_callback` returns the URL to its
// caller, so the text speaks of a check in progress and not of a finished sign-in.
std::string callback_success_response() {
  std::string content =
      "<h1 id=\"result-title\">認証情報を受け取りました</h1>"
      "<p "
      "class=\"lead\">"
      "Nuvariで接続を確認しています。確認が完了すると、アプリ内で結果をお知らせします。</p>"
      "<p class=\"note\">";
  // Goes inside the still open note paragraph, making icon and text two items of its flex row.
  content += kPadlock;
  content +=
      "<span>認証情報は確認後にOSの安全な保管領域へ保存されます</span></p>"
      "<a class=\"return-link\" href=\"nuvari-v2://oauth-return\">Nuvariに戻る</a>"
      "<p "
      "class=\"hint\">"
      "このタブは閉じても構いません。接続確認が失敗した場合は、Nuvariに原因を表示します。</p>";
  static const std::string answer = response("200 OK", page("接続を確認しています", content));
  return answer;
}

// A callback of another sign-in, one without a state, or a request that is none at all: whatever
// sent it, the sign-in this agent waits for goes on.
std::string callback_refused_response() {
  // The same answer serves an unreadable request and a wrong or absent state, so the sender does
  // not learn which it was.
  static const std::string answer = response(
      "400 Bad Request",
      page("このサインインの応答ではありません",
           "<h1 id=\"result-title\">このサインインの応答ではありません</h1>"
           "<p class=\"lead\">Nuvariが待っているサインインとは別の応答です。Nuvariはサインインを"
           "待ち続けています。Nuvariが開いたブラウザーの画面でサインインを続けてください。</p>"));
  return answer;
}

// The start page's answer. The sign-in URL is the agent's own, serialised by the URL parser: it
// holds no line break. No referrer: the start page's path stays here.
std::string sign_in_redirect_response(std::string_view sign_in_url) {
  // Ends in CRLF, as `response` requires of extra headers.
  std::string location = "Location: ";
  location += sign_in_url;
  location += "\r\n";
  return response(
      "302 Found",
      page("サインイン", "<h1 id=\"result-title\">サインインページへ移動しています</h1>"),
      location);
}

// Also the answer when the start page is requested a second time, for example by a reload, because
// its redirect is given once.
std::string callback_not_found_response() {
  static const std::string answer =
      response("404 Not Found",
               page("ページが見つかりません",
                    "<h1 id=\"result-title\">ページが見つかりません</h1>"
                    "<p class=\"lead\">認証を開始したNuvariへ戻り、もう一度お試しください。</p>"));
  return answer;
}

}  // namespace nuvari
