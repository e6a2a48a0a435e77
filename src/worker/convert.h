// The conversion mode of dovrelworker: one document to one PDF with LibreOffice, with the
// missing-fonts list and, when the service asks for it, the font lists.
#pragma once

// Runs the conversion and returns the exit code (wjob.h); the entries of a failure
// are in the report.
int convert_run(const char *lodir, const char *profile, const char *in, const char *out);
