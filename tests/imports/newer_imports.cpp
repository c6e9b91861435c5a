// newer_imports.cpp: a program that imports what Windows XP lacks, so that
// the test of scripts/check-imports shows that the check catches each kind.
#include <cstdlib>
#include <ctime>

// Vista's KERNEL32.dll; the headers declare it only for Vista and later.
extern "C" __declspec(dllimport) unsigned long long __stdcall GetTickCount64();

int main() {
  const double apart = _difftime64(2, 1);                 // run-times from msvcr80 on
  const double parsed = _strtod_l("1", nullptr, nullptr); // a locale function
  return static_cast<int>(GetTickCount64() % 2) + static_cast<int>(apart + parsed);
}
