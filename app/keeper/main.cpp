// brisel-keeper: runs one program below itself for a Brisel program and ends everything that
// program started once it ends, or once the process that started the keeper ends.
#include "platform/process.hpp"

int main(int argc, char** argv) { return brisel::platform::keeper_main(argc, argv); }
