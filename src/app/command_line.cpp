// SPDX-License-Identifier: Apache-2.0
// The command line: options and the folder operands, in the GNU manner
// (clustered short options, long ones by any unambiguous prefix, options
// after operands, "--" ending them), with the same messages on every system.
// It is read in full before anything in any folder is touched, so that a
// mistyped option can never start the renaming pass.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "romlist.h"
#include "support/platform.h"

namespace {

// The help, in two pieces, the state folder's name between them.
const char* const UsageText =
    "Usage: romlist [OPTION]... [FOLDER]...\n"
    "Catalogue the SNES ROM images of each FOLDER, the current folder by\n"
    "default, in FOLDER/Roms.lst: shorten ROM names over 31 bytes to their\n"
    "first 27 and last 4 bytes in place, then list every ROM name, sorted\n"
    "without regard to case. A name ending in smc, fig or sfc, in any letter\n"
    "case, is a ROM.\n"
    "\n"
    "  -n, --dry-run      show the renames and the list a run would make,\n"
    "                     and change nothing\n"
    "  -v, --verbose      tell each rename made, and each long name kept\n"
    "                     and why\n"
    "  -c, --companions   rename the files that share a shortened ROM's stem\n"
    "                     (its .srm save, .ips patch, .cht cheats) with it,\n"
    "                     as a run does unless told --no-companions\n"
    "      --no-companions\n"
    "                     leave those files under their names\n"
    "  -u, --undo         give back the long names of the last run in FOLDER\n"
    "                     that renamed anything, and its Roms.lst\n"
    "  -r, --recursive    also each folder below FOLDER that holds a ROM, each\n"
    "                     with its own Roms.lst; links are not followed\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Each run that renames anything first journals its renames, one file\n"
    "per run, the last 20 of each folder kept, in the state folder\n"
    "  ";
// The state folder's name stands on a line of its own, so that the lines
// break between phrases whatever its length on each system.
const char* const UsageTextAfterState =
    "\n"
    "--undo reads them. Removing that folder forgets every run.\n"
    "\n"
    "Exit status: 0 when the list was written, or the folder holds no ROM;\n"
    "1 when the folder cannot be worked in or read, or Roms.lst cannot be\n"
    "written, or output is lost, or the journal could not be written on (the\n"
    "list is written even so), or there is nothing to undo, or an undo could\n"
    "not give back every name; 2 for a usage error.\n";

// ROMLIST_VERSION is defined by the CMake project.
const char* const VersionText = "romlist " ROMLIST_VERSION
                                "\n"
                                "Copyright (C) 2026 the romlist developers\n"
                                "License: Apache License 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
                                "romlist is free software: change it and pass it on under that licence.\n"
                                "There is NO WARRANTY, to the extent permitted by law.\n";

const char* const HelpHint = "Try 'romlist --help' for more information.\n";

// The options, by their long names and their letters, and the value each
// gives its flag: two that set one flag to opposite values leave it as the
// last given sets it.
struct Option {
    const char* name;
    char letter;
    bool* flag;
    bool value;
};

bool HelpWanted = false, VersionWanted = false, Recursive = false;

const Option Options[] = {
    {"dry-run", 'n', &DryRun, true},
    {"verbose", 'v', &Verbose, true},
    {"companions", 'c', &WithCompanions, true},
    {"help", 'h', &HelpWanted, true},
    {"version", 'V', &VersionWanted, true},
    {"undo", 'u', &Undo, true},
    {"recursive", 'r', &Recursive, true},
    {"no-companions", '\0', &WithCompanions, false},  // a long option only
};

// --help and --version act where they stand, as a program reading its
// options with getopt_long acts on each as it comes: what follows them is
// not read.
bool ActsAtOnce() {
    return HelpWanted || VersionWanted;
}

// Sets the flag of one long option, given without its leading "--" (and
// perhaps with "=VALUE", which none takes). Returns "" or what was wrong.
std::string TakeLongOption(const std::string& given) {
    std::string name = given.substr(0, given.find('='));
    std::vector<const Option*> matches;
    for (const Option& option : Options) {
        if (name == option.name) {
            matches.assign(1, &option);
            break;
        }
        // An empty name ("--=x") is a prefix of every option, as getopt_long
        // takes it.
        if (std::strncmp(option.name, name.c_str(), name.size()) == 0) matches.push_back(&option);
    }
    if (matches.empty()) return "romlist: unrecognized option '--" + given + "'";
    if (matches.size() > 1) {
        std::string problem = "romlist: option '--" + given + "' is ambiguous; possibilities:";
        for (const Option* match : matches) problem += std::string(" '--") + match->name + "'";
        return problem;
    }
    if (name.size() != given.size())
        return std::string("romlist: option '--") + matches[0]->name + "' doesn't allow an argument";
    *matches[0]->flag = matches[0]->value;
    return "";
}

// Sets the flags of a cluster of short options, given without its "-".
std::string TakeShortOptions(const char* letters) {
    for (const char* letter = letters; *letter; ++letter) {
        const Option* found = nullptr;
        for (const Option& option : Options)
            if (option.letter == *letter) found = &option;
        if (!found) return std::string("romlist: invalid option -- '") + *letter + "'";
        *found->flag = found->value;
        if (ActsAtOnce()) break;
    }
    return "";
}

// Reads every option into its flag and the operands into operands, in
// order, up to --help or --version if one comes. Options may follow
// operands, unless POSIXLY_CORRECT is set (to anything): then, as in
// getopt, the first operand ends the options. Returns "" or what was
// wrong with the first option that was.
std::string ReadOptions(int argc, char** argv, std::vector<std::string>* operands) {
    const bool inOrder = std::getenv("POSIXLY_CORRECT") != nullptr;
    bool optionsEnded = false;
    for (int index = 1; index < argc && !ActsAtOnce(); ++index) {
        const char* argument = argv[index];
        std::string problem;
        if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
            operands->push_back(argument);
            optionsEnded = optionsEnded || inOrder;
        } else if (std::strcmp(argument, "--") == 0)
            optionsEnded = true;
        else if (argument[1] == '-')
            problem = TakeLongOption(argument + 2);
        else
            problem = TakeShortOptions(argument + 1);
        if (!problem.empty()) return problem;
    }
    return "";
}

// Ends a usage error. Where the boxes are dialogs, nobody may see standard
// error, so the text is shown in an error box too, with where the hint's
// command runs.
int UsageError(const std::string& problem) {
    std::string text = problem + "\n" + HelpHint;
    os::ReportError(text.c_str(), os::BoxesAreDialogs() ? os::WhereAdviceRuns() : "");
    return 2;
}

// A folder of the run: as named (as typed, or below one typed), and where
// it is.
struct Operand {
    std::string named, path;
};

bool AnyFolderFailed = false;

// Says why folder cannot be worked in: a failure of that folder alone.
void CannotWorkIn(const std::string& folder) {
    std::string text = "romlist: cannot work in '" + folder + "': " + os::LastErrorText() + "\n";
    os::ReportError(text.c_str());
    AnyFolderFailed = true;
}

// Adds the current folder, named named, to operands unless seen holds it
// already: a folder named twice, or reached by two paths, is one folder.
void AddHere(const std::string& named, std::vector<std::string>* seen, std::vector<Operand>* operands) {
    std::string path, identity;
    if (!os::FolderIdentity(&path, &identity)) return CannotWorkIn(named);
    // A folder whose file system gives it no identity is known by its path.
    const std::string& key = identity.empty() ? path : identity;
    if (std::find(seen->begin(), seen->end(), key) != seen->end()) return;
    seen->push_back(key);
    operands->push_back({named, path});
}

// Adds the current folder, named named, when top (a folder the command
// line names) or when it holds a ROM; then, for --recursive, each folder
// below it in turn, parents before children, each level sorted as the list
// is, as ReadFoldersBelow finds them.
void AddFolders(const std::string& named, bool top, std::vector<std::string>* seen, std::vector<Operand>* operands) {
    std::vector<std::string> below;
    std::string path, identity;
    if (!os::FolderIdentity(&path, &identity)) return CannotWorkIn(named);
    bool holdsRom = ReadFoldersBelow(&below);
    if (const char* reason = os::SearchFailed()) {
        std::string text = "romlist: cannot read '" + named + "': " + reason + "\n";
        os::ReportError(text.c_str());
        AnyFolderFailed = true;
        os::ForgetSearchFailure();
        return;
    }
    if (top || holdsRom) AddHere(named, seen, operands);
    std::sort(below.begin(), below.end(),
              [](const std::string& a, const std::string& b) { return CompareNoCase(a.c_str(), b.c_str()) < 0; });
    for (const std::string& name : below) {
        const std::string child = os::JoinPath(named, name);
        if (!os::SetCurrentDirectoryA(path.c_str())) return CannotWorkIn(named);
        if (!os::SetCurrentDirectoryA(name.c_str()))
            CannotWorkIn(child);
        else
            AddFolders(child, false, seen, operands);
    }
}

// Catalogues each folder in turn (or undoes its last run), each once
// however often it is named; a folder that fails is told and the others go
// on. Then the warnings, and one note naming the folders listed, or the
// empty-folder warning when none was. Status 1 when any folder failed, or
// when an undo found nothing to undo in any of them.
int RunInEach(const std::vector<Operand>& operands, int argc, char** argv, char** envp) {
    std::size_t withNothing = 0;  // folders with nothing to undo
    for (const Operand& operand : operands) {
        FolderInTurn = operand.named;
        if (!os::SetCurrentDirectoryA(operand.path.c_str())) {
            CannotWorkIn(operand.named);
            continue;
        }
        if (Verbose || DryRun) std::printf("%s:\n", operand.named.c_str());
        os::ForgetSearchFailure();  // each folder is judged by its own walks
        try {
            if (Undo)
                UndoLastRun();
            else if (BuildRomList(argc, argv, envp) != 0)
                AnyFolderFailed = true;  // its list written, but a rename refused or unjournalled
        } catch (const FolderFailed&) {
            AnyFolderFailed = true;
        } catch (const NothingUndone&) {
            ++withNothing;
        }
        os::UnlockFolder();  // each folder is let go before the next is taken
    }
    ShowWarnings();
    if (!Undo && ListedFolders.empty() && !AnyFolderFailed) {
        os::MessageBoxA(os::GetActiveWindow(), "No roms are present in this directory.", "Error Starting Program",
                        os::BoxExclamation | os::BoxOk);
        return 0;
    }
    if (!Undo && !DryRun && !ListedFolders.empty()) ShowFinishingNote();
    // An undo that found nothing anywhere ends as in one folder.
    return AnyFolderFailed || JournalFailed() || (Undo && withNothing == operands.size()) ? 1 : 0;
}

// The run in one folder, folder (null for the current one): its boxes its
// own. An empty name names no folder, as for mv and ls: the system refuses
// it, and the current folder is never taken in its place.
int RunInOne(const std::string* folder, int argc, char** argv, char** envp) {
    if (folder && !os::SetCurrentDirectoryA(folder->c_str())) {
        CannotWorkIn(*folder);
        ShowWarnings();
        return 1;
    }
    int status = Undo ? UndoLastRun() : BuildRomList(argc, argv, envp);
    os::UnlockFolder();  // before any box: no other run waits behind it
    ShowWarnings();      // what the run did not tell before a box of its own
    return FinishOutput(status);
}

int Run(int argc, char** argv, char** envp) {
    std::vector<std::string> operands, folders;
    std::string problem = ReadOptions(argc, argv, &operands);
    if (!problem.empty()) return UsageError(problem);
    if (HelpWanted) {
        std::fputs(UsageText, stdout);
        std::fputs(os::StateFolderDisplayName(), stdout);
        std::fputs(UsageTextAfterState, stdout);
        return FinishOutput(0);
    }
    if (VersionWanted) {
        std::fputs(VersionText, stdout);
        return FinishOutput(0);
    }
    // Before any folder is touched: a name misread is a list garbled.
    if (std::string problem = os::NamesUnreadable(); !problem.empty()) {
        os::ReportError(problem.c_str());
        return FinishOutput(1);
    }
    for (const std::string& operand : operands)
        for (std::string& folder : os::FolderOperands(operand.c_str())) folders.push_back(std::move(folder));
    if (folders.size() <= 1 && !Recursive) return RunInOne(folders.empty() ? nullptr : &folders[0], argc, argv, envp);
    if (folders.empty()) folders.push_back(".");
    // Every folder is found before any is touched.
    std::string start, identity;
    if (!os::FolderIdentity(&start, &identity)) {
        CannotWorkIn(".");
        return 1;
    }
    std::vector<std::string> seen;
    std::vector<Operand> found;
    for (const std::string& folder : folders) {
        if (!os::SetCurrentDirectoryA(start.c_str())) {
            CannotWorkIn(".");
            return 1;
        }
        if (!os::SetCurrentDirectoryA(folder.c_str()))
            CannotWorkIn(folder);
        else if (Recursive)
            AddFolders(folder, true, &seen, &found);
        else
            AddHere(folder, &seen, &found);
    }
    if (Undo && !Recursive && found.size() > 1) return UsageError("romlist: --undo takes one folder at a time");
    // The same folder named twice is one folder.
    if (found.size() == 1 && !Recursive && !AnyFolderFailed) return RunInOne(&found[0].path, argc, argv, envp);
    if (found.empty()) return FinishOutput(1);
    return FinishOutput(RunInEach(found, argc, argv, envp));
}

}  // namespace

int RunCommandLine(int argc, char** argv, char** envp) {
    os::PrepareProcess();
    try {
        return Run(argc, argv, envp);
    } catch (const std::bad_alloc&) {
        FolderInTurn.clear();  // the whole run ends
        FailRun("romlist: out of memory\n");
    }
}
