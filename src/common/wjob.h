// The contract between the service and the worker it starts for a job: the names of the
// files in a job directory and the worker's exit codes. The service makes the directory,
// writes the input, the profile and the fonts, starts dovrelworker and reads back what it
// left; the worker writes the output and its reports. Both programs take the names and
// the codes from here, and so does every kind of job that joins them (edit workers,
// OneNote jobs, the self-test), so no name is spelt twice.
//
// A job directory below DataDir/jobs holds:
//
//     in.<ext>            the document, under its canonical extension
//     out.pdf             the conversion's result
//     out.<ext>           an edit worker's saved document, under the input's extension
//     profile/            the LibreOffice profile; profile/user/fonts the job's own fonts
//     profile.err         the worker's narration and failure entries
//     profile.fonts       the fonts the document names and LibreOffice did not find
//     profile.alias       FontAliases, for the worker's missing-fonts notice
//     profile.want        asks the worker for the font lists below ("fonts")
//     profile.fontlist    LibreOffice's font names, one a line
//     profile.gdilist     fontconfig's font families, one a line
//     tmp/                the worker's temporary folder and home
//
// The names are NUL-terminated literals, so the worker uses them as C strings and the
// service as descriptors (DSC(WJOB_PDF)). A name that starts with "/" is joined to the
// directory it lives in; one that starts with "." to the profile's path.
#pragma once

// The jobs directory below DataDir.
constexpr char WJOB_JOBS[] = "/jobs";
// In a job directory.
constexpr char WJOB_INPUT[] = "/in."; // followed by the document's extension
constexpr char WJOB_PDF[] = "/out.pdf";
constexpr char WJOB_OUTPUT[] = "/out."; // followed by the document's extension (saving)
constexpr char WJOB_PROFILE[] = "/profile";
constexpr char WJOB_TMP[] = "/tmp";
// In the profile: where the job's own fonts go.
constexpr char WJOB_PROFILE_USER[] = "/user";
constexpr char WJOB_USER_FONTS[] = "/fonts"; // below WJOB_PROFILE_USER
// Beside the profile: the report files and the request for the font lists.
constexpr char WJOB_ERR[] = ".err";
constexpr char WJOB_FONTS[] = ".fonts";
constexpr char WJOB_ALIAS[] = ".alias";
constexpr char WJOB_WANT[] = ".want";
constexpr char WJOB_FONTLIST[] = ".fontlist";
constexpr char WJOB_FAMILYLIST[] = ".gdilist";
// What WJOB_WANT holds to ask for the font lists.
constexpr char WJOB_WANT_FONTS[] = "fonts\n";

// The exit codes of dovrelworker. worker_exit.h words them for reasons and the log.
enum worker_exit_code : int {
    WORKER_EXIT_OK = 0,
    WORKER_EXIT_ARGS = 10,      // wrong arguments, or a set-up step (URL, string) failed
    WORKER_EXIT_LOAD = 11,      // LibreOffice's library could not be loaded
    WORKER_EXIT_HOOK = 12,      // the library has no libreofficekit_hook_2
    WORKER_EXIT_START = 13,     // libreofficekit_hook_2 returned no office (edit: no zone)
    WORKER_EXIT_DOCUMENT = 14,  // the document was not loaded
    WORKER_EXIT_EXPORT = 15,    // the PDF export failed
    WORKER_EXIT_OLD = 16,       // LibreOfficeKit lacks an operation the worker needs
    WORKER_EXIT_ONE_READ = 17,  // a OneNote input could not be read or opened
    WORKER_EXIT_ONE_WRITE = 18, // a OneNote output could not be written
};
