// The worker's edit mode: loads LibreOffice and the document, then serves the session's
// frames on standard input and output until the service quits or goes away. Called by the
// program entry (dovrelworker.cpp) for "dovrelworker <lodir> <profile> edit <document>".
#pragma once

// Runs the whole session; returns the worker's exit code (wjob.h).
int edit_run(const char *lodir, const char *profile, const char *in);
