#pragma once
// Who the service answers. It serves only its owner, on this computer, through a browser
// pointed at http://127.0.0.1:8000/ or http://localhost:8000/. Any web page the owner
// visits can make the browser send requests here: a plain cross-site GET, or requests to
// a name of its own that it points at 127.0.0.1 to read the answers (DNS rebinding).
// The server refuses the first kind for the API and the second kind for every path,
// before anything runs; no answer carries CORS headers.
#include <string_view>

namespace server {

// True when `host` (a Host header's value, or the authority of a request target in
// absolute form) names this service as its owner reaches it: "127.0.0.1:8000" or
// "localhost:8000", or either without the port as a browser writes it for its default
// port; "localhost" in any letter case. "[::1]" is not one: the service listens on
// 127.0.0.1 only.
bool IsOwnHost(std::string_view host);

// True when `origin` (an Origin header's value) is one of this service's own origins:
// "http://" followed by an own host. "null" (sandboxed frames, files) is not.
bool IsOwnOrigin(std::string_view origin);

// True when a Sec-Fetch-Site value says that the request does not come from another
// origin: "same-origin", or "none" (typed into the address bar, a bookmark). Another port
// of the same site ("same-site") is another origin, a page of another local service.
bool IsSameOriginFetch(std::string_view sec_fetch_site);

// The plain-text bodies of the refusals (403).
inline constexpr std::string_view kForeignHostText =
    "403 Forbidden: this service answers only as http://127.0.0.1:8000/ and http://localhost:8000/\n";
inline constexpr std::string_view kCrossSiteText =
    "403 Forbidden: a page of another site cannot use this service's API\n";

}  // namespace server
