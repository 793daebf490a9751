// The SVG device beside svglite's string device on the same plots, in the
// same process: a 100,000-point scatter plot and a faceted ggplot. Each
// iteration opens the device, draws, closes it and takes the document text.
#include <benchmark/benchmark.h>

#include <Rcpp.h>
#include <R_ext/Parse.h>
#include <Rembedded.h>
#define CSTACK_DEFNS
#include <Rinterface.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/svg_device.h"

namespace {

// Times whole plots through R source: run joins an open, a plot and a close snippet into one
// string, and eval evaluates its expressions in order and returns the last value, the size of the
// SVG in bytes. The library's device is reached through two C functions that define binds to R
// variables, and last_page_size carries the size from the device's callback to the second of them.
// main must start R, bind these functions and create the plot data before the benchmarks run.
// RatioReporter gathers the medians as they are reported and prints the ratios at the end.
SEXP eval(const std::string& code) {
    SEXP text = PROTECT(Rf_mkString(code.c_str()));
    ParseStatus status;
    SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK) throw std::runtime_error("cannot parse: " + code);
    SEXP result = R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(exprs); ++i) {
        int error = 0;
        result = R_tryEval(VECTOR_ELT(exprs, i), R_GlobalEnv, &error);
        if (error) throw std::runtime_error("R error evaluating: " + code);
    }
    UNPROTECT(2);
    return result;
}

size_t last_page_size = 0;

// The Rcpp macros turn a C++ exception into an R error, so none crosses R's C frames. The 7 and 5
// match the width and height in svglite_open, and the callback keeps only the length of the text.
extern "C" SEXP bench_open_device() {
    BEGIN_RCPP
    open_svg_device("white", 7, 5, 12, true,
                    Rcpp::List::create(Rcpp::Named("system") = Rcpp::List(),
                                       Rcpp::Named("user") = Rcpp::List()),
                    [](const std::string& svg) { last_page_size = svg.size(); },
                    gdtools_service());
    END_RCPP
}

const char* scatter = "plot(bench_x, bench_y)";
// A ggplot object draws only when printed, and R_tryEval does not print results by itself, hence
// the explicit print.
const char* faceted =
    "print(ggplot2::ggplot(bench_diamonds, ggplot2::aes(carat, price, colour = cut)) +"
    " ggplot2::geom_point() + ggplot2::facet_wrap(~clarity))";

// For the scatter plot on our device the code is .Call(.bench_open); plot(bench_x, bench_y);
// invisible(dev.off()); .Call(.bench_size). Each iteration parses and evaluates all four
// expressions, and the reported size is that of the last iteration.
void run(benchmark::State& state, const char* open, const char* close, const char* plot) {
    std::string code = std::string(open) + "; " + plot + "; " + close;
    double bytes = 0;
    for (auto _ : state) {
        bytes = Rf_asReal(eval(code));
    }
    state.counters["svg_bytes"] = bytes;
}

const char* ours_open = ".Call(.bench_open)";
const char* ours_close = "invisible(dev.off()); .Call(.bench_size)";
const char* svglite_open = "s <- svglite::svgstring(width = 7, height = 5)";
// Counted in bytes, not characters, to match the std::string size reported for our device.
const char* svglite_close = "invisible(dev.off()); nchar(s(), type = 'bytes')";

extern "C" SEXP bench_page_size() { return Rf_ScalarReal(static_cast<double>(last_page_size)); }

// .Call accepts an external pointer as a routine only when it carries a tag such as this one.
void define(const char* name, DL_FUNC fn) {
    SEXP ptr = PROTECT(R_MakeExternalPtrFn(fn, Rf_install("native symbol"), R_NilValue));
    Rf_defineVar(Rf_install(name), ptr, R_GlobalEnv);
    UNPROTECT(1);
}

}  // namespace

// Prints, after the table, each plot's median time on svglite divided by
// its median on our device (above 1: we are faster).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // run_name leaves out the aggregate suffix, so Finalize can look the median up by the
            // plain benchmark name.
            if (run.aggregate_name == "median") medians_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* plot : {"scatter_100k", "faceted_ggplot"}) {
            // The key must equal the generated run name, so a change to Iterations or Repetitions
            // in DEVICE_BENCHMARK has to be made here too. A benchmark that was filtered out reads
            // as 0, and the check below then avoids dividing by it. With medians of 300 ms for
            // svglite and 150 ms for ours the line shows 2.00.
            double ours = medians_[std::string("run/") + plot + "_devCVK/iterations:3/repeats:3"];
            double theirs = medians_[std::string("run/") + plot + "_svglite/iterations:3/repeats:3"];
            if (ours > 0) std::printf("%s: svglite / devCVK = %.2f\n", plot, theirs / ours);
        }
    }

private:
    std::map<std::string, double> medians_;
};

// Three repetitions of three iterations draw each plot nine times, and the median is taken over
// the three repetitions.
#define DEVICE_BENCHMARK(name, open, close, plot) \
    BENCHMARK_CAPTURE(run, name, open, close, plot) \
        ->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)

DEVICE_BENCHMARK(scatter_100k_devCVK, ours_open, ours_close, scatter);
DEVICE_BENCHMARK(scatter_100k_svglite, svglite_open, svglite_close, scatter);
DEVICE_BENCHMARK(faceted_ggplot_devCVK, ours_open, ours_close, faceted);
DEVICE_BENCHMARK(faceted_ggplot_svglite, svglite_open, svglite_close, faceted);

int main(int argc, char** argv) {
    const char* r_argv[] = {"R", "--vanilla", "--silent", "--no-save"};
    Rf_initEmbeddedR(4, const_cast<char**>(r_argv));
    // The largest value turns off R's C stack check. It is set after the start of R, which
    // computes a limit of its own.
    R_CStackLimit = static_cast<uintptr_t>(-1);
    define(".bench_open", reinterpret_cast<DL_FUNC>(&bench_open_device));
    define(".bench_size", reinterpret_cast<DL_FUNC>(&bench_page_size));
    // The data is made once, with a fixed seed, so both devices draw the same points.
    eval("suppressMessages({library(Rcpp); library(gdtools); library(svglite); library(ggplot2)})\n"
         "set.seed(42); bench_x <- rnorm(1e5); bench_y <- rnorm(1e5)\n"
         "bench_diamonds <- ggplot2::diamonds[sample(nrow(ggplot2::diamonds), 5000), ]");
    // Warm both devices (font caches, lazy loading) before timing.
    eval(std::string(ours_open) + "; plot(1:10); " + ours_close);
    eval(std::string(svglite_open) + "; plot(1:10); " + svglite_close);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Rf_endEmbeddedR(0);
    return 0;
}
