// SPDX-License-Identifier: Apache-2.0
// A program that does nothing, built twice: as a C program (linked with
// --as-needed, so that it loads the C library alone) and as a C++ one
// (linked with the C++ run-time, as romlist is). Their difference is what
// loading the C++ run-time costs a process, which the bench adds to the
// floor for a run of romlist that changes nothing.
int main() {
    return 0;
}
