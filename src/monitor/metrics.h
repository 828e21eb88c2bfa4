// The metrics file: after every cycle, the figures of its servers and statistics in the
// Prometheus text exposition format (version 0.0.4), for node_exporter's textfile collector
// or any other reader of that format.
//
// The cycle records each server from its server document right after storing it
// (record_server, metrics_figures.h), then, at the end of the cycle, writes the file
// (MetricsFile::write, metrics_file.h), whose text metrics_exposition.h makes.
#pragma once

#include "monitor/metrics_exposition.h"
#include "monitor/metrics_figures.h"
#include "monitor/metrics_file.h"
