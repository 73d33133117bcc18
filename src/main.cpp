// The executable's entry: start-up does all the work.
#include "lib/startup.hpp"

int main() { return tarrow::program_main(); }
