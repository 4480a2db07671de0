// SPDX-License-Identifier: Apache-2.0
// romlist's entry point: everything else lives in the library.
#include "app/romlist.h"

int main(int argc, char** argv, char** envp) {
    return RunCommandLine(argc, argv, envp);
}
