// run.cpp: the driver's steps and the top-level error handler.
#include "driver/run.h"

#include <exception>
#include <new>
#include <string>

#include "driver/command_line.h"
#include "driver/report.h"
#include "driver/response_file.h"
#include "driver/thread_setting.h"
#include "measure/measure_path.h"
#include "measure/progress.h"
#include "platform/errors.h"

namespace tally {
namespace {

int RunSteps(Platform& platform, StatusDrawing drawing) {
  const PlatformConventions& conventions = platform.Conventions();
  WalkSettings walk;
  walk.MostThreads = ParseThreadSetting(conventions.ThreadsSetting);
  // A run told to use one thread stays one thread: a status thread beside
  // the walker made a warm walk 3-4% slower (the C library takes its
  // multi-threaded paths once a second thread exists), so the walker's own
  // publish points draw the line.
  if (walk.MostThreads == 1)
    drawing = StatusDrawing::Inline;
  // Erased before any line is written; on the way to an error line, by its
  // destructor.
  const bool wanted = ProgressWanted(conventions.ProgressSetting);
  WalkProgress progress(platform, wanted ? ProgressShown::AtTerminal : ProgressShown::Never,
                        FormatStatusLine, drawing);
  if (wanted)
    walk.Progress = &progress;
  const std::string argument = conventions.SplitCommandLine
                                   ? ExtractArgument1(platform.RawCommandLine())
                                   : platform.RawCommandLine();
  TUsageRecord totals;
  // A lone "@" names no response file: it measures the empty path, like a
  // missing argument.
  if (argument.size() > 1 && argument[0] == '@') {
    if (MeasureResponseFile(platform, argument.substr(1), totals, walk) == ResponseOutcome::NotFound) {
      progress.Finish();
      platform.WriteLine("ResponceFile is not found"); // the message scripts have always matched
      return 1;
    }
  } else {
    MeasurePath(platform, argument == "@" ? std::string() : argument, totals, walk);
  }
  const std::string report = FormatReportLine(totals, conventions.DigitGroupSeparator);
  progress.Finish();
  platform.WriteLine(report);
  return 0;
}

int ReportError(Platform& platform, const std::string& kind, const std::string& message) {
  try {
    platform.WriteLine("tally: " + kind + ": " + message);
  } catch (...) {
    // Standard output itself failed; the exit code is all that is left.
  }
  return 1;
}

} // namespace

int RunTally(Platform& platform, StatusDrawing drawing) {
  try {
    return RunSteps(platform, drawing);
  } catch (const RunError& error) {
    return ReportError(platform, error.Kind(), error.what());
  } catch (const std::bad_alloc&) {
    return ReportError(platform, "out of memory", "not enough memory to go on");
  } catch (const std::exception& error) {
    return ReportError(platform, "error", error.what());
  }
}

} // namespace tally
