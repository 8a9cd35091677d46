// Our declarations of the subset of the speech toolkit's C interface that the
// node uses: its configuration records, its result records and the signatures
// of the functions we resolve at run time. The records follow the toolkit's
// memory layout field for field; the size checks at the bottom catch an edit
// that moves a field, and the layout test compares what the toolkit prints of
// a configuration it received with what we filled in.
#pragma once

#include <cstdint>

namespace deza_vezi_stt::toolkit {

extern "C" {

// ---- shared records ---------------------------------------------------------

struct FeatureConfig {
  // Two 4-byte fields with no padding, which is where the size check of 8 comes from.
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

// Ends both recognizer records as `hr`. Its three pointers take 24 bytes: the last 24 of the
// offline record's 608 and of the online record's 272.
struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// ---- offline recognizer ---------------------------------------------------

struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// Used for nine offline sections (paraformer, nemo_ctc, tdnn, dolphin, zipformer_ctc, wenet_ctc,
// omnilingual, medasr, fire_red_asr_ctc) and, through the online alias, for zipformer2_ctc,
// nemo_ctc and t_one_ctc. Each is 8 bytes.
struct OfflineOneModelConfig {  // the sections that name a single model file
  const char* model;
};

// Four pointers take 32 bytes and three int32 fields 12 more, 44 in all, padded to 48 so that the
// next section, tdnn, starts on an 8-byte boundary.
struct OfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};

struct OfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};

struct OfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct OfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct OfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  std::int32_t use_pnc;
};

struct OfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};

struct OfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};

struct OfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  std::int32_t use_punct;
  std::int32_t use_itn;
};

// The toolkit locates each section by its offset, so every section keeps its place whichever model
// is in use. This includes the loose pointers and int32 fields between tdnn and sense_voice; the
// whole record comes to 504 bytes.
struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OfflineOneModelConfig paraformer;
  OfflineOneModelConfig nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OfflineOneModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  OfflineMoonshineModelConfig moonshine;
  OfflineFireRedAsrModelConfig fire_red_asr;
  OfflineOneModelConfig dolphin;
  OfflineOneModelConfig zipformer_ctc;
  OfflineCanaryModelConfig canary;
  OfflineOneModelConfig wenet_ctc;
  OfflineOneModelConfig omnilingual;
  OfflineOneModelConfig medasr;
  OfflineFunAsrNanoModelConfig funasr_nano;
  OfflineOneModelConfig fire_red_asr_ctc;
  OfflineQwen3AsrModelConfig qwen3_asr;
  OfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct OfflineLmConfig {
  const char* model;
  float scale;
};

// feat_config (8) plus model_config (504) puts lm_config at 512. lm_config is 16 bytes: a pointer,
// a float and 4 of padding. Each 4-byte scalar after it is padded to 8 because a pointer follows,
// so hr starts at 584 and the record ends at 608.
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  OfflineLmConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};

// Declared and never defined: the node handles only pointers to these, which the Api table's
// create and destroy entries make and release.
struct OfflineRecognizer;
struct OfflineStream;

// ---- online recognizer ----------------------------------------------------

// The online sections share the offline ones' layout.
using OnlineTransducerModelConfig = OfflineTransducerModelConfig;

// Not an alias of the transducer record: it has two pointers, 16 bytes, where the transducer
// section has three.
struct OnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};

using OnlineOneModelConfig = OfflineOneModelConfig;

// The 24-byte transducer, the 16-byte paraformer and three 8-byte single-model sections make 64
// bytes. Six pointers add 48. num_threads, debug and tokens_buf_size each take 8 because a pointer
// follows each, adding 24, for 136 in all.
struct OnlineModelConfig {
  OnlineTransducerModelConfig transducer;
  OnlineParaformerModelConfig paraformer;
  OnlineOneModelConfig zipformer2_ctc;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  std::int32_t tokens_buf_size;
  OnlineOneModelConfig nemo_ctc;
  OnlineOneModelConfig t_one_ctc;
};

struct OnlineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};

// 8 + 136 puts decoding_method at 144. max_active_paths and the four fields from enable_endpoint
// to rule3 pack into 152 to 172, padded to 176. ctc_fst_decoder_config (16 bytes) sits at 192, hr
// starts at 248, and the record ends at 272.
struct OnlineRecognizerConfig {
  FeatureConfig feat_config;
  OnlineModelConfig model_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  OnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  HomophoneReplacerConfig hr;
};

struct OnlineRecognizer;
struct OnlineStream;

// ---- voice activity -------------------------------------------------------

struct SileroVadModelConfig {
  // A pointer and five 4-byte fields make 28 bytes, padded to 32. The TEN alias therefore also
  // takes 32.
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};

// The TEN model's section has the Silero section's layout.
using TenVadModelConfig = SileroVadModelConfig;

// silero_vad 32, then sample_rate and num_threads 8, provider 8, debug padded to 8, and ten_vad
// 32, giving 88. ten_vad stays last, after debug.
struct VadModelConfig {
  SileroVadModelConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  TenVadModelConfig ten_vad;
};

// start at offset 0 is followed by 4 bytes of padding, samples at 8, and n at 16 padded to 24.
struct SpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};

struct VoiceActivityDetector;

// ---- resampler ------------------------------------------------------------

struct ResampleOut {
  // A pointer and an int32 make 16 bytes with padding. The table's linear_resampler_resample_free
  // entry takes this record back.
  const float* samples;
  std::int32_t n;
};

struct LinearResampler;

// ---- offline speaker diarization -----------------------------------------

struct SpeakerSegmentationPyannoteModelConfig {
  const char* model;
  float window_shift_ratio;  // the toolkit's own setting; the node passes 0.1
};

struct SpeakerSegmentationModelConfig {
  SpeakerSegmentationPyannoteModelConfig pyannote;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct SpeakerEmbeddingExtractorConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct FastClusteringConfig {
  std::int32_t num_clusters;
  float threshold;
};

// segmentation is 32 bytes (pyannote 16, two int32 fields 8, provider 8), embedding 24 and
// clustering 8. The three 4-byte fields after them reach 76, padded to 80.
struct OfflineSpeakerDiarizationConfig {
  SpeakerSegmentationModelConfig segmentation;
  SpeakerEmbeddingExtractorConfig embedding;
  FastClusteringConfig clustering;
  std::int32_t compute_confidence;  // the toolkit's own setting; the node passes 0
  float min_duration_on;
  float min_duration_off;
};

// Four 4-byte fields, 16 bytes with no padding. start and end are floats here, unlike
// SpeechSegment's int32 start.
struct OfflineSpeakerDiarizationSegment {
  float start;
  float end;
  std::int32_t speaker;
  float confidence;  // the toolkit's own; the node does not read it
};

struct OfflineSpeakerDiarization;
struct OfflineSpeakerDiarizationResult;

}  // extern "C"

// The layout on x86-64 and aarch64 (LP64): pointers 8 bytes, int32 and float 4.
static_assert(sizeof(void*) == 8, "the toolkit records are declared for 64-bit targets");
// Moving an int32 or float away from its 4-byte partner changes the padding and so the size.
// Swapping two fields of the same size keeps every size, and only the layout test notices it.
static_assert(sizeof(FeatureConfig) == 8);
// Four pointers take 32 bytes and use_pnc 4 more, padded to 40.
static_assert(sizeof(OfflineCanaryModelConfig) == 40);
static_assert(sizeof(OfflineCohereTranscribeModelConfig) == 32);
// Six pointers take 48 bytes and the four 4-byte fields 16 more. language sits at 64, itn at 72 is
// padded to 80, and hotwords ends the record at 88.
static_assert(sizeof(OfflineFunAsrNanoModelConfig) == 88);
// Four pointers take 32 bytes and five 4-byte fields reach 52, padded to 56; hotwords then ends
// the record at 64.
static_assert(sizeof(OfflineQwen3AsrModelConfig) == 64);
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(sizeof(OnlineModelConfig) == 136);
static_assert(sizeof(OnlineRecognizerConfig) == 272);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(sizeof(SpeechSegment) == 24);
static_assert(sizeof(ResampleOut) == 16);
static_assert(sizeof(OfflineSpeakerDiarizationConfig) == 80);
static_assert(sizeof(OfflineSpeakerDiarizationSegment) == 16);

}  // namespace deza_vezi_stt::toolkit
