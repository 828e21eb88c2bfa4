// The text of the metrics file: the figures of a cycle in the Prometheus text exposition
// format (version 0.0.4), for node_exporter's textfile collector or any other reader of that
// format.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "alerts/alert_dispatch.h"
#include "monitor/metrics_figures.h"

// The first line of every metrics text: a comment, which readers of the format skip, that
// marks a file as this monitor's own, so that only such a file is ever replaced.
constexpr const char* kMetricsFirstLine = "# sentrel metrics, rewritten after each check cycle";

// Takes the text in order, one piece at a time; false stops the writing (the piece could not
// be kept: a write failed).
using MetricsPieces = std::function<bool(std::string_view piece)>;

// The size of the pieces write_metrics hands on: at most this and a line more; the last one
// may be smaller. At a million servers the text is some 450 MB, which is never held whole.
constexpr std::size_t kMetricsPieceSize = std::size_t{1} << 20;

// Makes the exposition text of the cycle's figures and the alert counts since the monitor
// started, and hands it to `out` in pieces of about kMetricsPieceSize bytes. Families without
// a sample are left out; every line ends with a line feed. Returns false when `out` refused a
// piece (nothing more is handed on). Never throws but std::bad_alloc and what `out` throws.
bool write_metrics(const CycleFigures& figures, const AlertCounts& alerts,
                   const MetricsPieces& out);

// The whole exposition text that write_metrics hands on. Never throws but std::bad_alloc.
std::string metrics_text(const CycleFigures& figures, const AlertCounts& alerts);

// `value` as the format writes numbers, whatever the locale: the shortest decimal form that
// reads back as the same double ("42", "0.125", "1e+21"), "NaN", "+Inf" or "-Inf".
std::string metrics_number(double value);

// A label value as the format quotes it (without the quotes): backslash, double quote and
// line feed escaped as \\, \" and \n; bytes that are not UTF-8 replaced by U+FFFD, since a
// reader refuses the whole file for one such label.
std::string metrics_label_value(const std::string& text);
