// The one way the worker calls LibreOfficeKit: a call record naming an operation and its
// arguments, run by loop_call. Used by the conversion and by the edit engine.
#pragma once

#include "worker/lo.h"

// Operation numbers of a call record.
enum loop_op : int {
    LOOP_LOAD = 0,            // office documentLoadWithOptions(text1, text2) -> document
    LOOP_SAVE_AS = 1,         // document saveAs(text1, text2, no filter options)
    LOOP_ERROR = 2,           // office getError -> result1, getVersionInfo -> result2
    LOOP_EDIT_INIT = 3,       // initializeForRendering, callback, view, size, type, parts
    LOOP_VIEW_CREATE = 4,     // createView, initializeForRendering, callback
    LOOP_VIEW_DESTROY = 5,    // unregister the view's callback, then destroyView
    LOOP_PAINT = 6,           // paintTile / paintPartTile into buffer
    LOOP_KEY = 7,             // postKeyEvent(a1, a2, a3)
    LOOP_MOUSE = 8,           // postMouseEvent(a1 .. a6)
    LOOP_CALLBACK = 9,        // document registerCallback(callback, state)
    LOOP_COMMAND_VALUES = 10, // getCommandValues(text1) -> result1
    LOOP_UNO = 11,            // postUnoCommand(text1, text2, a1 != 0)
    LOOP_SELECTION = 12,      // getTextSelection("text/plain;charset=utf-8") -> result1
    LOOP_PASTE = 13,          // paste(text2 or plain text, buffer, a1 bytes)
    LOOP_PARTS = 14,          // current part, part count, names, hidden flags -> parts_info
    LOOP_CLIENT = 15,         // setClientZoom (when a1 != 0), setClientVisibleArea
    LOOP_RECTANGLES = 16,     // getPartPageRectangles -> result1
    LOOP_SET_SELECTION = 17,  // setTextSelection(a1, a2, a3)
    LOOP_SIZE = 18,           // getDocumentSize -> width, height
    LOOP_FREE = 19,           // office freeError(text1)
};

constexpr int LOOP_PARTS_MAX = 256;
constexpr int LOOP_PART_NAME_MAX = 100;

// Output of LOOP_PARTS.
struct loop_parts {
    int current;
    int count; // 0 when LibreOffice reports more than LOOP_PARTS_MAX
    char names[LOOP_PARTS_MAX][LOOP_PART_NAME_MAX + 1];
    bool hidden[LOOP_PARTS_MAX];
};

// One call; owned by the caller. Text outputs come from LibreOffice and are released with
// LOOP_FREE.
struct loop_record {
    int op;
    LibreOfficeKit *office;
    LibreOfficeKitDocument *document;
    const char *text1, *text2;
    int view;
    int a1, a2, a3, a4, a5, a6;
    int part; // part for tile painting; -1 for none
    unsigned char *buffer;
    size_t buffer_size; // capacity of buffer in bytes
    int width, height;
    int doc_type, parts;
    char *result1, *result2;
    void *state;                      // the callback's data (ops 3, 4, 9)
    LibreOfficeKitCallback callback;  // the document callback of ops 3, 4 and 9
    void (*state_reset)(void *state); // op 4: resets the view's event state; may be null
    loop_parts *parts_info;           // op 14's output
};

// Decides how calls are made and records why (loop_reason). Never fails.
void loop_setup();
// Why calls run on the calling thread; empty when they are handed to another thread.
const char *loop_reason();
// The thread id of LibreOffice's main loop as loop_setup found it; 0 when it did not.
int loop_thread();
// Runs the operation of the record and returns its success value (nonzero on success).
int loop_call(loop_record &rec);
