// --report: zelk-host run's report as one self-contained HTML page (inline
// styles and SVG, no scripts, nothing fetched): per card the summary, a
// histogram of the wake latencies and each wake's latency over the run,
// and the lines the client printed; then the faults and the notes. Made
// from the same RunReport as the text and the --json output.
//
// Every plotted value is also in the page as data: each histogram bar as
// data-from-us, data-to-us and data-count, each wake's point as
// data-wake and data-latency-us, each summary value as data-value beside
// its data-key, so that what is drawn can be checked against --json.
#pragma once

#include <string>

#include "tools/run.h"

namespace zelk_host {

std::string run_html(const RunReport& report);

}  // namespace zelk_host
