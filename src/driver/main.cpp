// main.cpp: the program's entry point.
#include "driver/run.h"

int main(int argc, char** argv) {
  auto platform = tally::CreateSystemPlatform(argc, argv);
  return tally::RunTally(*platform);
}
