// The executable's entry: it picks this machine's shell backend, and start-up
// does all the work.
#include "lib/startup.hpp"
#include "shell/system_backend.hpp"

int main() { return tarrow::program_main(tarrow::shell::make_system_backend); }
