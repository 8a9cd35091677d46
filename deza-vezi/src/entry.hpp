// Program entry: installs logging, runs one command, maps the outcome to an exit status.
#pragma once

namespace deza_vezi {

int main(int argc, char** argv);

}  // namespace deza_vezi
