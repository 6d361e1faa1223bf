/*
 * Turns a batch of preprocessed image values into unit-length embedding vectors through ONNX
 * Runtime. run_siglip_model checks the batch size, wraps the caller's floats as an input tensor,
 * checks a session out of the engine and runs it for the outputs the session names. The first
 * output that embedding_rows accepts is copied row by row and scaled by normalise_embedding.
 * Runtime calls report through take_ort_status_text, where an empty text means success, and the
 * tensors sit in ValuePtr so that early returns release them.
 */
#include "onnx_engine/siglip_inference.h"

#include <cmath>
#include <memory>

#include "onnx_engine/ort_environment.h"

namespace pairwick {

namespace {

struct ValueRelease {
    void operator()(OrtValue* value) const { ort_api()->ReleaseValue(value); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueRelease>;

// The rows of `value` when it is a float tensor of exactly [count, 768].
const float* embedding_rows(const OrtApi& api, OrtValue* value, size_t count) {
    // A null value, a non-tensor or a failed query gives a null pointer, which the caller takes as
    // "try the next output" and not as an error.
    int is_tensor = 0;
    if (!value || !take_ort_status_text(api.IsTensor(value, &is_tensor)).empty() || !is_tensor)
        return nullptr;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (!take_ort_status_text(api.GetTensorTypeAndShape(value, &info)).empty())
        return nullptr;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t rank = 0;
    int64_t dims[2] = {0, 0};
    // The order of the chain matters: the rank is known to be 2 before GetDimensions fills the
    // two-element array. For a count of 3, [3, 768] matches, while [3, 196, 768] stops at the
    // rank.
    bool matches = take_ort_status_text(api.GetTensorElementType(info, &type)).empty() &&
                   type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
                   take_ort_status_text(api.GetDimensionsCount(info, &rank)).empty() && rank == 2 &&
                   take_ort_status_text(api.GetDimensions(info, dims, 2)).empty() &&
                   dims[0] == static_cast<int64_t>(count) &&
                   dims[1] == static_cast<int64_t>(kEmbeddingLength);
    // Released before the result is looked at, so a mismatch does not leak it.
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (!matches)
        return nullptr;
    float* data = nullptr;
    if (!take_ort_status_text(api.GetTensorMutableData(value, reinterpret_cast<void**>(&data)))
             .empty())
        return nullptr;
    // The pointer leads into the tensor's own memory and is valid only while `value` lives.
    return data;
}

} // namespace

void normalise_embedding(std::span<float> values) {
    float sum = 0.0f;
    for (float v : values)
        sum += v * v;
    // Written as a negation so that a NaN sum also returns here, leaving the values as they were.
    // For [3, 4] the sum is 25, the length 5 and the result [0.6, 0.8].
    if (!(sum > 0.0f))
        return;
    const float length = std::sqrt(sum);
    for (float& v : values)
        v /= length;
}

tessil::ErrorOr<std::vector<EmbeddingVector>>
run_siglip_model(SiglipEngine& engine, std::span<const float> values, size_t count) {
    const OrtApi* api = ort_api();
    if (!api)
        return tessil::Error::formatted("ONNX Runtime does not offer API version {}",
                                        kOrtApiVersion);
    // Zero images need their own test, because an empty span would match a count of 0.
    if (count == 0 || values.size() != count * kSiglipValuesPerImage)
        return tessil::Error::formatted("input of {} values does not hold {} images", values.size(),
                                        count);

    OrtMemoryInfo* memory = nullptr;
    std::string error = take_ort_status_text(
        api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    if (!error.empty())
        return tessil::Error(std::move(error));
    const int64_t shape[4] = {static_cast<int64_t>(count), 3, kSiglipInputSide, kSiglipInputSide};
    // The tensor borrows the caller's floats without copying them, so `values` must stay alive
    // until Run has returned.
    OrtValue* raw_input = nullptr;
    // The runtime only reads the input buffer.
    error = take_ort_status_text(api->CreateTensorWithDataAsOrtValue(
        memory, const_cast<float*>(values.data()), values.size_bytes(), shape, 4,
        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input));
    api->ReleaseMemoryInfo(memory);
    if (!error.empty())
        return tessil::Error(std::move(error));
    ValuePtr input(raw_input);

    // Taken only after the input has been accepted, so a bad batch never occupies a session. The
    // name pointers below borrow the guard's strings and need it to live through Run.
    SessionGuard guard = TRY(checkout_siglip_session(engine));
    if (!guard.session())
        return tessil::Error("SigLIP session is not initialized");

    const char* input_name = guard.input_name().c_str();
    std::vector<const char*> output_names;
    for (const std::string& name : guard.output_names())
        output_names.push_back(name.c_str());
    // Null entries tell the runtime to allocate the output values itself.
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
    const OrtValue* inputs[1] = {input.get()};
    error = take_ort_status_text(api->Run(guard.session(), nullptr, &input_name, inputs, 1,
                                          output_names.data(), output_names.size(),
                                          raw_outputs.data()));
    // Ownership is taken before the error is tested, so outputs filled by a run that then failed
    // are released too.
    std::vector<ValuePtr> outputs;
    for (OrtValue* value : raw_outputs)
        outputs.emplace_back(value);
    if (!error.empty())
        return tessil::Error(std::move(error));

    for (const ValuePtr& output : outputs) {
        const float* rows = embedding_rows(*api, output.get(), count);
        if (!rows)
            continue;
        std::vector<EmbeddingVector> vectors(count);
        for (size_t i = 0; i < count; ++i) {
            // Row 1 covers floats 768 to 1535. The copy is needed because the tensors are released
            // on return.
            vectors[i].assign(rows + i * kEmbeddingLength, rows + (i + 1) * kEmbeddingLength);
            normalise_embedding(vectors[i]);
        }
        return vectors;
    }
    return tessil::Error::formatted(
        "Could not find pooler_output with shape [{}, 768] in SigLIP outputs", count);
}

} // namespace pairwick
