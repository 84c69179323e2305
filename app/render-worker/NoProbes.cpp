// The worker users get: no probe, no take-over marker (Probes.h).
#include "app/render-worker/Probes.h"

namespace Vexelworks::render::probes {

bool built() { return false; }
bool option(std::string_view) { return false; }
void beforeSandbox() {}
void beforeFilter(bool) {}
void beforeServing() {}
Result run(JobKind, std::span<const std::uint8_t>, bool) { return refusal(kSVGDocumentUnreadable, "Unknown job."); }
std::optional<Result> takeOver(std::span<const std::uint8_t>) { return std::nullopt; }
void afterAnswer(const Result&) {}
void forge(JobKind, const Request&, Result&) {}
bool spinsBetweenJobs() { return false; }

}  // namespace Vexelworks::render::probes
