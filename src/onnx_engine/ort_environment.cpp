/*
 * Creates one ONNX Runtime environment for the whole process on first use and turns the runtime's
 * status objects into text. Recorded settings and the environment share one cell behind a mutex,
 * so settings count only when recorded before the first successful creation. A failed creation
 * stores nothing, and the next call tries again.
 */
#include "onnx_engine/ort_environment.h"

#include <mutex>
#include <optional>

namespace pairwick {

namespace {

struct EnvironmentSettings {
    std::string name;
    OrtLoggingLevel logging_level{ORT_LOGGING_LEVEL_WARNING};
};

struct EnvironmentCell {
    std::mutex mutex;
    std::optional<EnvironmentSettings> settings;
    OrtEnv* environment{nullptr};
};

EnvironmentCell& environment_cell() {
    // Never destroyed: sessions may still be alive while static objects are torn down.
    static auto* cell = new EnvironmentCell;
    return *cell;
}

} // namespace

const OrtApi* ort_api() {
    static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
    return api;
}

void record_ort_environment() {
    EnvironmentCell& cell = environment_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.settings)
        cell.settings = EnvironmentSettings{.name = "default"};
}

tessil::ErrorOr<OrtEnv*> shared_ort_environment() {
    const OrtApi* api = ort_api();
    if (!api)
        return tessil::Error::formatted("ONNX Runtime {} does not offer API version {}",
                                        OrtGetApiBase()->GetVersionString(), kOrtApiVersion);
    EnvironmentCell& cell = environment_cell();
    std::lock_guard lock(cell.mutex);
    if (cell.environment)
        return cell.environment;
    EnvironmentSettings settings = cell.settings.value_or(EnvironmentSettings{.name = "default"});
    OrtEnv* environment = nullptr;
    // Runs with the cell's mutex held, so two first callers cannot both create an environment.
    std::string error = take_ort_status_text(
        api->CreateEnv(settings.logging_level, settings.name.c_str(), &environment));
    if (!error.empty())
        return tessil::Error(std::move(error));
    cell.environment = environment;
    return environment;
}

std::string take_ort_status_text(OrtStatus* status) {
    if (!status)
        return {};
    const OrtApi* api = ort_api();
    // The message belongs to the status, so it is copied before the release.
    std::string text = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    // Empty text means success to callers, so a failure without a message gets this one.
    if (text.empty())
        text = "unknown ONNX Runtime error";
    return text;
}

} // namespace pairwick
