// The text of the metrics file: the figures of a cycle in the Prometheus text exposition
// format (version 0.0.4), for node_exporter's textfile collector or any other reader of that
// format.
#pragma once

#include <string>

#include "alerts/alert_dispatch.h"
#include "monitor/metrics_figures.h"

// The first line of every metrics text: a comment, which readers of the format skip, that
// marks a file as this monitor's own, so that only such a file is ever replaced.
constexpr const char* kMetricsFirstLine = "# sentrel metrics, rewritten after each check cycle";

// The exposition text of the cycle's figures and the alert counts since the monitor started.
// Families without a sample are left out; every line ends with a line feed. Never throws but
// std::bad_alloc.
std::string metrics_text(const CycleFigures& figures, const AlertCounts& alerts);

// `value` as the format writes numbers, whatever the locale: the shortest decimal form that
// reads back as the same double ("42", "0.125", "1e+21"), "NaN", "+Inf" or "-Inf".
std::string metrics_number(double value);

// A label value as the format quotes it (without the quotes): backslash, double quote and
// line feed escaped as \\, \" and \n; bytes that are not UTF-8 replaced by U+FFFD, since a
// reader refuses the whole file for one such label.
std::string metrics_label_value(const std::string& text);
