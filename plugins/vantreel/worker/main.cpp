/*
 * Hands the arguments to process_main, whose result becomes the exit status.
 */
#include "vantreel/worker/process.hpp"

int main(int argc, char** argv) { return vantreel::worker::process_main(argc, argv); }
