// What only the tests' worker (`vexelworks-render-worker-probes`) carries: the probe jobs of
// RenderProtocol.h and the take-over markers, which make it act as a worker taken over by its
// artwork would. The worker users get (`vexelworks-render-worker`) is built with NoProbes.cpp
// instead: it refuses every probe job ("Unknown job.") and reads no marker.
#pragma once

#include "app/render-worker/Jobs.h"

#include <optional>
#include <span>
#include <string_view>

namespace Vexelworks::render::probes {

// Whether this program carries the probes.
bool built();

// Takes an option only the tests' worker knows; false when `argument` is none of them.
// `--test-stray-thread`: a thread started before the sandbox that never ends (its sandbox could
// not cover it: the worker must refuse to start). `--test-server-thread`: the same in a fork
// server, once warmed up (it must fork nothing).
bool option(std::string_view argument);

// Before the sandbox (--test-stray-thread's thread), and once Landlock binds the worker but
// before its seccomp filter (with --test-jobs: the probe thread, which shows that the filter
// covers a thread that ran before it was loaded).
void beforeSandbox();
void beforeFilter(bool testJobs);
// In a fork server, once warmed up and before it serves (--test-server-thread's thread).
void beforeServing();

// A probe job's result (with --test-jobs; refused without).
Result run(JobKind kind, std::span<const std::uint8_t> argument, bool testJobs);

// Take-over markers: `<!--vx-takeover:NAME[:ARG]-->` in a job's text acts, in the job, once its
// CPU allowance is armed (before drawing); what it does after the answer is done by
// afterAnswer(answered) once the job is answered. A marker that refuses the job gives the refusal.
std::optional<Result> takeOver(std::span<const std::uint8_t> text);
void afterAnswer(const Result& answered);
// A worker taken over to answer what it likes (`forge:html|js-pdf|picture`, `refuse-later`): the
// drawn result of this job and every later one replaced with what the marker says.
void forge(JobKind kind, const Request& request, Result& result);
// A worker taken over to spin between jobs (no thread could be started for it): the job loop
// waits for the next job spinning rather than asleep.
bool spinsBetweenJobs();

}  // namespace Vexelworks::render::probes
