// norvane-files: the extension host. It plays the file-provider service: creates the extension
// for one domain, calls one operation as the service would, and prints every call that the
// extension makes back, one line of JSON each.
#include "console.h"

int main(int argc, char** argv) { return NorvaneFiles::console::runConsole(argc, argv); }
