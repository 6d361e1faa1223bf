/*
 * Runs the process preparation first, then returns the main entry's result as the exit status.
 */
#include "app/program_entry.h"

int main(int argc, char** argv) {
    pairwick::prepare_process();
    return pairwick::main_entry(argc, argv);
}
