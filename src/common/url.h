// The one strict parser of absolute http and https addresses. Every address the service
// takes from its configuration, from a WOPI host or from a user goes through url_parse
// before anything is fetched or compared, so the checks live in one place: no user
// information, no fragment, a lower-case host that is a name, a canonical dotted quad or
// an IPv6 literal, a port 1..65535. The rejection reasons are fixed texts that callers
// show or log as they stand.
//
// Used by the configuration (ExternalUrl, host lists), the outbound client, the view flow
// and the Online Viewers.
#pragma once

#include "common/dsc.h"
#include "common/types.h"

// host_kind values.
constexpr int URL_HOST_NAME = 0;
constexpr int URL_HOST_IPV4 = 4;
constexpr int URL_HOST_IPV6 = 6;

// A parsed address. The record owns its four dynamic strings.
struct url {
    bool https;      // scheme is https
    dsc host;        // lower case; an IPv6 literal without its brackets
    int host_kind;   // URL_HOST_NAME, URL_HOST_IPV4 or URL_HOST_IPV6
    int port;        // the explicit port, else 443 (https) or 80 (http)
    bool port_given; // the address names a port
    dsc path;        // from the first "/" after the authority up to "?"; "/" when none
    dsc query;       // after "?", without it; empty when none
    dsc origin;      // scheme, host ("[" host "]" for IPv6), ":" port unless default
};

// Makes the record empty (all strings empty dynamic strings).
void url_init(url *u);
// Releases the strings; the record is empty again and may be reused.
void url_free(url *u);
// Parses s into u. False with one of the fixed reasons copied into why (a dynamic string,
// or null when the caller does not want it). After a false result u holds what was
// stored before the failing step; free or reuse it.
bool url_parse(url *u, const dsc *s, dsc *why);
// out (a dynamic string) becomes origin, path and "?" query when the query is not empty.
// Returns the condition value of the string operation.
u32 url_text(dsc *out, const url *u);
