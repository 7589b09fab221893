#include "apps/hub/program.h"

#include <cerrno>
#include <cstdio>

namespace kotu_hub {

namespace {
Program the_program;  // written by main() before the other threads exist
}  // namespace

void SetProgram(const Program& program) { the_program = program; }
const Program& ThisProgram() { return the_program; }
std::string Said(const std::string& line) { return the_program.name + ": " + line; }

void SayError(const std::string& line) {
  const int error = errno;  // making the text may change it
  const std::string text = Said(line);
  errno = error;
  std::perror(text.c_str());
}

}  // namespace kotu_hub
