#pragma once

#include "net/cookie_jar.h"
#include "net/http_headers.h"

namespace tallywick::net {

// A caller's HTTP session: default headers merged under each request's own and the
// cookie jar that requests read and responses fill. Belongs to one caller.
class HttpSession {
public:
    HttpHeaders& headers() { return m_headers; }
    HttpHeaders const& headers() const { return m_headers; }
    CookieJar& cookies() { return m_cookies; }
    CookieJar const& cookies() const { return m_cookies; }

private:
    HttpHeaders m_headers;
    CookieJar m_cookies;
};

}
