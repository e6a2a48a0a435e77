// Text encodings the system speaks: Base64 (standard and URL alphabets), HTML text,
// percent-encoding and query strings, UTF-8 checks and clipping, string literals for
// scripts and JSON, canonical dotted quads and client address lists for the log.
//
// Every function takes descriptors; results go into a caller's string (str.h). Appending
// functions return the status of the underlying string operation and, on failure, leave
// in `out` what was appended before the failing step. Encoders gather output in a 96-byte
// stack block, so a long text costs one append per 96 output bytes.
#pragma once

#include "common/dsc.h"

constexpr u32 TEXT_BLOCK = 96;               // bytes of the encoders' stack block
constexpr u32 TEXT_ADDRESS_HEADER_MAX = 512; // longest forwarding header text_address_list takes
constexpr u32 TEXT_ADDRESS_KEEP = 4;         // entries of a list kept after "..., "

u32 text_base64(dsc *out, const dsc *bytes, bool url);   // appends
u32 text_html(dsc *out, const dsc *in);                  // appends
u32 text_pct_encode(dsc *out, const dsc *in);            // appends
u32 text_pct_decode(dsc *out, const dsc *in, bool form); // out becomes; SS_BADPARAM
// 1 and the decoded value in val; 0 when absent; -1 on a decoding error or a parameter
// given twice with different values.
int text_query_param(const dsc *qs, const dsc *name, dsc *val, bool form);
u32 text_clip(dsc *out, const dsc *in, u64 max); // out becomes
u32 text_js(dsc *out, const dsc *in, u64 max);   // appends
bool text_utf8_valid(const dsc *s);
bool text_utf8_valid64(const dsc64 *s);
bool text_ipv4(const dsc *a);
bool text_address_list(dsc *out, const dsc *header); // out becomes
// The value of one hexadecimal digit (either case), or -1 for any other byte.
int text_hex_value(u8 c);
// Whether two byte ranges are equal but for the case of ASCII letters (header names,
// tokens, host names).
bool text_ascii_ieq(const char *a, u64 an, const char *b, u64 bn);

// What a byte becomes in HTML text: the replacement and its length, or null when the byte
// stays as it is (shared by text_html and buf_add_html).
const char *text_html_entity(u8 c, u32 *length);
// The length of n bytes escaped as HTML text.
u64 text_html_length(const char *p, u64 n);
