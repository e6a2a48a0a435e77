// JSON for the service: a strict walker that reads what WOPI hosts answer, and the small
// pieces that write JSON answers for browsers.
//
// The walker builds no tree. It validates the whole document (UTF-8 first, then the
// syntax, nesting at most 32 levels) and hands the members it is asked for to a callback,
// one at a time, as typed values; nested objects and arrays are validated and skipped, and
// only their type is delivered. Key and string texts are dynamic strings owned by the
// walker and released when the callback returns: a callback that keeps one copies it.
// Callers: the CheckFileInfo, CheckFolderInfo and EnumerateChildren readers (wopi), the
// notebook operations.
//
// The writer pieces append a string as a double-quoted literal (text_js inside quotes,
// which is also a valid string literal in script) and the words true and false; literal
// pieces and numbers are appended with the string and buffer operations themselves.
#pragma once

#include "common/buf.h"
#include "common/dsc.h"
#include "common/types.h"

// Value types.
constexpr int JSON_NULL = 0;
constexpr int JSON_FALSE = 1;
constexpr int JSON_TRUE = 2;
constexpr int JSON_NUMBER = 3;
constexpr int JSON_STRING = 4;
constexpr int JSON_OBJECT = 5;
constexpr int JSON_ARRAY = 6;

constexpr int JSON_DEPTH_MAX = 32; // the top-level object is level 1

// One delivered value.
struct json_value {
    int type;        // JSON_NULL .. JSON_ARRAY
    dsc text;        // strings: the decoded UTF-8 text; empty otherwise
    i64 number;      // numbers with is_integer: the value; 0 otherwise
    bool is_integer; // no fraction, no exponent, and in i64's range
};

// Called for each top-level member; false stops the walk (the operation returns false).
typedef bool (*json_member_fn)(void *context, const dsc *key, const json_value *value);
// Called for each member of each object element of the array named by the key; index
// counts every element of the array, objects or not.
typedef bool (*json_element_fn)(void *context, u32 index, const dsc *key, const json_value *value);

// True when doc is a valid document whose top level is an object and every callback
// returned true. Duplicate keys are not detected here.
bool json_members(const dsc64 *doc, json_member_fn fn, void *context);
// True when doc is valid and the top-level member key occurs at most once; when its value
// is an array, fn sees every member of every element that is an object.
bool json_array_members(const dsc64 *doc, const dsc *key, json_element_fn fn, void *context);

// Writers. A string is written as '"', text_js(text, max) and '"'.
u32 json_append_string(dsc *out, const dsc *text, u64 max);
u32 json_append_bool(dsc *out, bool value);
bool json_buf_string(buf *b, const dsc *text, u64 max);
bool json_buf_bool(buf *b, bool value);
