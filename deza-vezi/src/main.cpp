// Process entry point of deza-vezi.
#include "entry.hpp"

int main(int argc, char** argv) { return deza_vezi::main(argc, argv); }
