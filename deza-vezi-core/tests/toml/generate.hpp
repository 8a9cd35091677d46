// Random TOML documents for the differential and fuzz tests: every construct
// of the language with varied spacing, drawn from small key pools so that
// redefinitions (valid and invalid) happen often; and random byte mutations.
#pragma once

#include <random>
#include <string>

namespace toml_test {

std::string generate_document(std::mt19937& rng);
std::string mutate(std::string text, std::mt19937& rng);

}  // namespace toml_test
