// Failures, identifiers, digests, commitments and keys, and the transfer records' readers and
// writers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "encrypted_transfer/crypto.hpp"
#include "encrypted_transfer/protocol.hpp"
#include "encrypted_transfer/records.hpp"

namespace {

using namespace brisel::encrypted_transfer;
namespace json = brisel::json;

// The wrapped failure has a fixed code and sentence, and the inner code survives as cause_code
// only if it is lowercase letters, digits or underscores and at most 64 characters long. A code
// that breaks the rule is dropped whole, not cut or altered.
TEST(TransferFailure, WrappingKeepsOnlyAWellFormedCause) {
  struct Case {
    std::string inner;
    std::optional<std::string> cause;
  };
  const std::string sixty_four(64, 'a');
  // The second row pins the upper limit: 60 letters plus the four characters "9_z1" make 64 and
  // are kept, while the next row has 65 and loses its cause.
  for (const auto& c : std::vector<Case>{{"server_unavailable", "server_unavailable"},
                                         {sixty_four.substr(0, 60) + "9_z1", sixty_four.substr(0, 60) + "9_z1"},
                                         {sixty_four + "a", std::nullopt},
                                         {"", std::nullopt},
                                         {"Server_unavailable", std::nullopt},
                                         {"server-unavailable", std::nullopt}}) {
    // The inner sentence does not reach the wrapped failure, so the message checked below stays
    // the same for every row.
    auto f = wrap_transfer_outcome_unknown(transfer_failure(c.inner, "inner sentence"));
    EXPECT_EQ(f.code, "transfer_outcome_unknown");
    EXPECT_EQ(f.message, "The encrypted transfer could not be completed safely.");
    EXPECT_EQ(f.cause_code, c.cause) << c.inner;
  }
  // An absent cause or detail leaves its member out of the JSON; it is not written as null.
  EXPECT_EQ(write_transfer_failure(failures::cancelled()),
            R"({"code":"p2p_send_cancelled","message":"The encrypted Handoff transfer was cancelled."})");
  EXPECT_EQ(
      write_transfer_failure(wrap_transfer_outcome_unknown(transfer_failure("x_1", "m"))),
      R"({"code":"transfer_outcome_unknown","message":"The encrypted transfer could not be completed safely.","cause_code":"x_1"})");
  // A detail goes last; the uncertain outcome keeps only the inner code.
  TransferFailure named = failures::unsafe_archive_entry();
  named.detail = "Samples/a.wav";
  EXPECT_EQ(
      write_transfer_failure(named),
      R"({"code":"unsafe_archive_entry","message":"The package contains an unsafe archive entry.","detail":"Samples/a.wav"})");
  EXPECT_EQ(wrap_transfer_outcome_unknown(named).detail, std::nullopt);
  // A stopped task ends in the same uncertain code as a wrapped failure, so callers have one
  // outcome to handle.
  EXPECT_EQ(transfer_task_stopped("boom").code, "transfer_outcome_unknown");
}

// Identifiers and digests are checked as exact text. A bad identifier reports an invalid response,
// while a bad digest reports a package integrity mismatch.
TEST(TransferChecks, IdentifiersAndDigests) {
  EXPECT_EQ(parse_service_identifier("aZ09_-x"), "aZ09_-x");
  // Spaces, slashes and dots are refused, and so is the two-byte UTF-8 letter at the end, which
  // keeps identifiers within ASCII.
  for (const char* bad : {"", "a b", "a/b", "a.b", "\xc3\xa9"}) {
    auto r = parse_service_identifier(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), failures::invalid_response());
  }
  const std::string hex(64, 'a');
  EXPECT_TRUE(check_sha256_hex(hex));
  // The four values have 63 digits, 65 digits, a capital and a letter outside hex. Refusing
  // capitals means one digest has just one accepted spelling.
  for (const std::string& bad : {hex.substr(1), hex + "a", "A" + hex.substr(1), "g" + hex.substr(1)})
    EXPECT_EQ(check_sha256_hex(bad).error().code, "package_integrity_mismatch") << bad;
  // Each pair of digits becomes one byte with the high half first, so "0f" gives 0x0f and not
  // 0xf0.
  auto bytes = parse_sha256_hex("0f" + std::string(62, '0'));
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x0f);
}

// The expected hash input is assembled by hand, so a change to the label, its newline, the
// separator or the digest encoding breaks the equality. Changing any of them changes every
// commitment.
TEST(TransferCommitments, DomainLabelAndDigestAreBound) {
  std::array<std::uint8_t, 32> zero{};
  std::string input = "brisel-artifact-commitment-v1\n";
  // The zero byte is pushed as a character because appending the literal "\0" would stop at its
  // terminator and add nothing.
  input.push_back('\0');
  // The digest goes in as 32 raw bytes, not as 64 hex digits.
  input.append(32, '\0');
  EXPECT_EQ(artifact_commitment("", zero), brisel::digest::sha256_hex(input));
  // The artifact id is hashed too, so the same digest under two artifacts gives two different
  // commitments.
  EXPECT_NE(artifact_commitment("art_1", zero), artifact_commitment("art_2", zero));

  // The key depends on both the purpose and the id, so the draft and commit steps for "top_1" get
  // different keys, while repeating one step gives the same key again.
  const auto draft = artifact_idempotency_key("handoff-draft", "top_1");
  const auto commit = artifact_idempotency_key("handoff-commit", "top_1");
  EXPECT_NE(draft, commit);
  EXPECT_EQ(draft, artifact_idempotency_key("handoff-draft", "top_1"));
  // The key has the length of UUID text. The assertion must come first because the next checks
  // index positions 14 and 19, where a UUID holds its version digit, here 8, and its variant
  // digit, one of 8, 9, a or b.
  ASSERT_EQ(draft.size(), 36u);
  EXPECT_EQ(draft[14], '8');
  EXPECT_NE(std::string("89ab").find(draft[19]), std::string::npos);
}

TEST(TransportKeys, CredentialNameAndRecordCheck) {
  // The environment, device id and key version each fill one segment of the name. A slash inside a
  // device id would add a segment, so the next line expects a refusal.
  EXPECT_EQ(transport_key_credential_name("production", "dev_1", 1), "brisel/production/transport-key/dev_1/1");
  EXPECT_EQ(transport_key_credential_name("production", "dev/1", 1).error(), failures::invalid_response());
  EXPECT_FALSE(transport_key_credential_name("", "dev", 1));

  // A freshly generated key gives a recipient that really parses, so the good record passes and
  // the copy with an added "q" fails for its recipient alone.
  const std::string recipient = age::recipient_text(age::recipient_of(age::generate_identity()));
  const DraftTransportKey good{"age-x25519", "brisel-age-x25519-v1", 1, recipient};
  EXPECT_TRUE(validate_transport_key(good));
  // Each record differs from the good one in a single field: the algorithm's case, the envelope
  // version's case, key version 0, or a damaged recipient. The names are therefore compared
  // exactly and versions start above zero.
  for (DraftTransportKey bad : {DraftTransportKey{"AGE-X25519", "brisel-age-x25519-v1", 1, recipient},
                                DraftTransportKey{"age-x25519", "Brisel-age-x25519-v1", 1, recipient},
                                DraftTransportKey{"age-x25519", "brisel-age-x25519-v1", 0, recipient},
                                DraftTransportKey{"age-x25519", "brisel-age-x25519-v1", 1, recipient + "q"}})
    EXPECT_EQ(validate_transport_key(bad).error().code, "package_integrity_mismatch");

  // The record skips unknown members and reads its array form; values are checked later.
  EXPECT_TRUE(json::read<DraftTransportKey>(
      R"({"algorithm":"a","envelope_version":"e","key_version":0,"public_recipient":"p","x":1})"));
  // In array form the values are matched by position, in the same order as the object's members
  // above.
  EXPECT_TRUE(json::read<DraftTransportKey>(R"(["a","e",1,"p"])"));
  // The array must have exactly four elements, and key_version must be an unsigned number: neither
  // "1" in quotes nor -1 is converted.
  for (const char* bad : {R"(["a","e",1])", R"(["a","e",1,"p",5])",
                          R"({"algorithm":"a","envelope_version":"e","key_version":"1","public_recipient":"p"})",
                          R"({"algorithm":"a","envelope_version":"e","key_version":-1,"public_recipient":"p"})"})
    EXPECT_FALSE(json::read<DraftTransportKey>(bad)) << bad;
  // OutputTransportKey is stricter than DraftTransportKey: the same kind of extra member "x" that
  // was skipped above makes the read fail here.
  EXPECT_FALSE(json::read<OutputTransportKey>(
      R"({"algorithm":"a","envelope_version":"e","key_version":1,"public_recipient":"p","x":1})"));
  EXPECT_EQ(
      json::write_compact(TransportKeyRegistration{"dev_1", 1, "age-x25519", "brisel-age-x25519-v1"}),
      R"({"device_id":"dev_1","key_version":1,"algorithm":"age-x25519","envelope_version":"brisel-age-x25519-v1"})");
}

// Turns a read into plain text, either "ok" or the error's message, so the cases below can search
// for part of a sentence.
std::string read_error(const std::string& text) {
  auto r = json::read<SendRevisionRequest>(text);
  return r ? std::string("ok") : r.error().message;
}

// The kind member selects which fields are required, so the reader must cope with fields that
// arrive before it. Each failure case looks only for the telling part of the message.
TEST(TransferAuthorizationReader, TagAnywhereVariantsAndItsFailures) {
  // The text stops right after the authorization colon. The lambda below adds the value and the
  // closing brace, so only the authorization varies between cases.
  const std::string head =
      R"({"collector_zip_path":"z","source_fingerprint_sha256":"","project_display_name":"P","authorization":)";
  auto read = [&](const std::string& auth) { return read_error(head + auth + "}"); };
  EXPECT_EQ(read(R"({"kind":"friend","recipient_user_id":"u","recipient_device_id":"d"})"), "ok");
  EXPECT_EQ(read(R"({"recipient_user_id":"u","kind":"friend","recipient_device_id":"d"})"), "ok");
  // A friend authorization skips an invite_id it has no use for, whereas quick_handoff fails below
  // when that same member is missing.
  EXPECT_EQ(read(R"({"recipient_user_id":"u","recipient_device_id":"d","kind":"friend","invite_id":"i"})"), "ok");
  EXPECT_EQ(read(R"(["friend","u","d"])"), "ok");
  EXPECT_NE(read(R"({"kind":"Friend","recipient_user_id":"u","recipient_device_id":"d"})")
                .find("unknown variant `Friend`, expected `friend` or `quick_handoff`"),
            std::string::npos);
  EXPECT_NE(read(R"({"kind":3})").find("expected variant identifier"), std::string::npos);
  EXPECT_NE(read(R"({"kind":"quick_handoff","recipient_user_id":"u","recipient_device_id":"d"})")
                .find("missing field `invite_id`"),
            std::string::npos);
  EXPECT_NE(read(R"({"kind":"friend","recipient_user_id":null,"recipient_device_id":"d"})").find("expected a string"),
            std::string::npos);
  // The 2 in the message is the number of fields Friend expects after its tag, not the length of
  // the array given, which holds the tag and one field.
  EXPECT_NE(read(R"(["friend","u"])").find("struct variant TransferAuthorization::Friend with 2 elements"),
            std::string::npos);
  EXPECT_NE(read("[]").find("missing field `kind`"), std::string::npos);
  EXPECT_NE(read("null").find("internally tagged enum TransferAuthorization"), std::string::npos);

  // The array order is tag, invite, claim, recipient user, recipient device. The written object
  // below shows where each letter landed, with its members sorted by name, so kind sits in the
  // middle.
  auto ok = json::read<SendRevisionRequest>(head + R"(["quick_handoff","i","c","u","d"]})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->project_id);
  EXPECT_EQ(ok->authorization.recipient_device_id(), "d");
  EXPECT_EQ(
      json::write_compact(transfer_authorization_to_value(ok->authorization)),
      R"({"claim_id":"c","invite_id":"i","kind":"quick_handoff","recipient_device_id":"d","recipient_user_id":"u"})");
  // The display name and authorization are missing as well, yet the wrong type of project_id is
  // what gets reported: values are checked as they are met, before absent members are.
  EXPECT_NE(read_error(R"({"collector_zip_path":"z","source_fingerprint_sha256":"","project_id":5})")
                .find("expected a string"),
            std::string::npos);
}

TEST(TransferRecords, RequestAndHandoffReaders) {
  // One text combines several tolerated forms: an unknown member in sender, a project given as an
  // array, a state the reader does not judge, and the largest unsigned 64-bit byte count.
  const std::string handoff =
      R"({"handoff_id":"h","sender":{"id":"s","display_name":"S","x":1},"project":["p","P"],"revision_id":"r",)"
      R"("artifact":{"id":"a","state":"anything","ciphertext_bytes":18446744073709551615,"envelope_version":"e","recipient_key_version":1},"created_at":"t"})";
  auto h = json::read<IncomingHandoff>(handoff);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_FALSE(h->expires_at);
  EXPECT_NE(json::read<IncomingHandoff>(R"({"handoff_id":"h"})").error().message.find("missing field `sender`"),
            std::string::npos);
  // The outer brackets make an IncomingRestart in array form with one element instead of two, so
  // the handoff itself is not the reason for the failure.
  auto short_restart = json::read<IncomingRestart>("[" + handoff + "]");
  ASSERT_FALSE(short_restart);
  EXPECT_NE(short_restart.error().message.find("struct IncomingRestart with 2 elements"), std::string::npos);
  EXPECT_FALSE(json::read<OutgoingRestart>(R"(["z",null,"P",null,["friend","u","d"],"extra"])"));
  EXPECT_TRUE(json::read<PersistedOutgoingRequest>(
      R"({"collector_zip_path":"z","project_id":null,"project_display_name":"P","parent_revision_id":null,"authorization":["friend","u","d"],"remote_render_operation_id":"op"})"));
  // The byte count must be an unsigned integer, so a fraction or a negative number is refused, not
  // rounded or wrapped.
  for (const char* bad : {R"(1.5)", R"(-1)"}) {
    std::string text = R"({"id":"a","state":"s","ciphertext_bytes":)" + std::string(bad) +
                       R"(,"envelope_version":"e","recipient_key_version":1})";
    EXPECT_FALSE(json::read<IncomingArtifact>(text)) << bad;
  }
}

// The envelope is lenient and its metadata strict. An extra request_id beside data is skipped, but
// an extra member inside data is refused.
TEST(TransferRecords, ServiceReplyEnvelopes) {
  const std::string md =
      R"({"artifact_id":"a","state":"available","ciphertext_bytes":5,"ciphertext_sha256":"x","envelope_version":"e","recipient_key_version":1,"committed_transport":"artifact_relay"})";
  EXPECT_TRUE(parse_download_metadata_response(R"({"data":)" + md + R"(,"request_id":"x"})" + "\n"));
  EXPECT_TRUE(parse_download_metadata_response("[" + md + "]"));
  // The metadata may be an array, and an enum value may be an object whose only key is the value's
  // name and whose content is null.
  EXPECT_TRUE(parse_download_metadata_response(R"({"data":["a",{"available":null},5,"x","e",1,{"p2p_turn":null}]})"));
  // Among the refusals are a repeated data member, text after the closing brace, 4294967296 as a
  // key version, which is one past the 32-bit maximum, and an array of six values where seven are
  // needed.
  const std::vector<std::string> refused = {
      R"({"data":)" + md + R"(,"data":)" + md + "}",
      "{}",
      "[]",
      "[" + md + "," + md + "]",
      R"({"data":)" + md + "} x",
      R"({"data":{"artifact_id":"a","state":"uploaded","ciphertext_bytes":5,"ciphertext_sha256":"x","envelope_version":"e","recipient_key_version":1,"committed_transport":"artifact_relay"}})",
      R"({"data":{"artifact_id":"a","state":"available","ciphertext_bytes":5,"ciphertext_sha256":"x","envelope_version":"e","recipient_key_version":1,"committed_transport":null}})",
      R"({"data":{"artifact_id":"a","state":"available","ciphertext_bytes":5,"ciphertext_sha256":"x","envelope_version":"e","recipient_key_version":1,"committed_transport":"relay"}})",
      R"({"data":{"artifact_id":"a","state":"available","ciphertext_bytes":5,"ciphertext_sha256":"x","envelope_version":"e","recipient_key_version":4294967296,"committed_transport":"p2p_turn"}})",
      R"({"data":{"artifact_id":"a","state":"available","ciphertext_bytes":5,"ciphertext_sha256":"x","envelope_version":"e","recipient_key_version":1,"committed_transport":"p2p_turn","x":1}})",
      R"({"data":["a","available",5,"x","e",1]})"};
  for (const auto& body : refused) {
    auto r = parse_download_metadata_response(body);
    ASSERT_FALSE(r) << body;
    // Whatever was wrong with the body, the caller sees the same failure, so parser details do not
    // leave this function.
    EXPECT_EQ(r.error(), failures::invalid_response());
  }
  // The node download record reads the same way.
  EXPECT_TRUE(parse_node_artifact_download_response(R"({"data":)" + md + "}"));

  // This record has no committed_transport. Reconciliation allows that and leaves the field empty,
  // while download metadata refuses a null there.
  const std::string reco =
      R"({"schema_version":2,"artifact_id":"","handoff_id":"h","revision_id":"r","sender":{"user_id":"u","device_id":"d"},"recipient":{"user_id":"u","device_id":"d"},"artifact_state":"committed","authorization_state":"active","signaling_outcome":"none","integrity_verified":true,"declaration":{"ciphertext_bytes":1,"ciphertext_sha256":"","envelope_version":"e","recipient_key_version":1},"provenance":{"source_fingerprint_commitment":"s","package_manifest_commitment":"p"}})";
  auto r = json::read<Envelope<ArtifactReconciliation>>(R"({"data":)" + reco + "}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->data.committed_transport);
  // DataEnvelope refuses the extra member beside data, unlike the envelope of the download reply
  // above.
  EXPECT_FALSE(json::read<DataEnvelope<ArtifactReconciliation>>(R"({"data":)" + reco + R"(,"x":1})"));
  std::string capital = reco;
  // The 11 characters are the nine letters of the word and its two quotes, so the replacement
  // changes only the capital.
  capital.replace(capital.find("\"committed\""), 11, "\"Committed\"");
  EXPECT_FALSE(json::read<ArtifactReconciliation>(capital));
}

// Acceptance has two steps. Reading checks types and shape, and check_upload_progress then
// compares the values with the upload the caller expects.
TEST(TransferRecords, UploadProgressAcceptance) {
  auto read = [](const std::string& data) { return parse_upload_progress_response(R"({"data":)" + data + "}"); };
  // With parts of 8388608 bytes, 20000000 bytes make two full parts and a rest of 3222784, hence
  // three parts numbered 0 to 2. Here the first two are uploaded.
  auto state = read(R"([1,"art",20000000,3,[0,1]])");
  ASSERT_TRUE(state);
  EXPECT_TRUE(check_upload_progress(state->data, "art", 20000000, 3));
  EXPECT_FALSE(read(
      R"({"schema_version":1,"artifact_id":"art","ciphertext_bytes":1,"total_parts":1,"uploaded_parts":[],"x":1})"));
  EXPECT_FALSE(read(R"([1,"art",1,1,[-1]])"));
  EXPECT_FALSE(read(R"([1,"art",1,1,[4294967296]])"));
  // All five rows read without error and fail only in the check: wrong schema version, another
  // artifact, one byte too many, part 1 listed twice, and part 3, which is past the last index.
  for (const char* bad : {R"([2,"art",20000000,3,[]])", R"([1,"other",20000000,3,[]])", R"([1,"art",20000001,3,[]])",
                          R"([1,"art",20000000,3,[1,1]])", R"([1,"art",20000000,3,[3]])"}) {
    auto s = read(bad);
    ASSERT_TRUE(s) << bad;
    EXPECT_EQ(check_upload_progress(s->data, "art", 20000000, 3).error(), failures::invalid_response()) << bad;
  }
}

TEST(TransferRecords, ReplyWriters) {
  const TransferProgress p{"art", "hof", "uploaded", 3, 3, 20000000};
  EXPECT_EQ(
      upload_progress_to_value(p),
      R"({"artifact_id":"art","handoff_id":"hof","state":"uploaded","completed_parts":3,"total_parts":3,"ciphertext_bytes":20000000})");
  EXPECT_EQ(cancel_result_to_value({}), R"({"state":"cancelled"})");
  // The presence of a progress record decides the state: without one the transfer was cancelled,
  // with one it had already been committed.
  EXPECT_EQ(cancel_result_to_value({p}),
            R"({"state":"already_committed","progress":)" + upload_progress_to_value(p) + "}");
  RestartResult incoming;
  incoming.incoming = IncomingTransferResult{p, {"h", "a", "p", "r", std::nullopt, "Name", "/w", {"/w/a.flp"}, "f"}};
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(restart_result_to_value(incoming).rfind(R"({"direction":"incoming","result":{"progress":)", 0), 0u);
  // An absent parent revision is written as null here, unlike the optional members of a failure,
  // which are left out.
  EXPECT_NE(restart_result_to_value(incoming).find(R"("parent_revision_id":null)"), std::string::npos);
  EXPECT_EQ(write_interrupted_transfer_list({}), "[]");
  // These values pin the part size at 8388608 bytes. One byte more opens a second part, whose
  // index is 1 and whose length is 1.
  EXPECT_EQ(part_count_for(8388608), 1u);
  EXPECT_EQ(part_count_for(8388609), 2u);
  EXPECT_EQ(part_length(8388609, 1), 1u);
}

TEST(TransferRecords, DownloadMetadataCheck) {
  IncomingHandoff h;
  h.artifact = {"art", "committed", 100, "brisel-age-x25519-v1", 1};
  DownloadMetadata md{"art", DownloadArtifactState::available,  100, std::string(64, 'a'), "brisel-age-x25519-v1",
                      1,     CommittedTransport::artifact_relay};
  EXPECT_TRUE(verify_download_metadata(md, h));
  // Each change gets its own copies of a pair that passes, so a refusal can come only from the
  // value that was changed.
  auto bad = [&](auto change) {
    DownloadMetadata m = md;
    IncomingHandoff e = h;
    change(m, e);
    return !verify_download_metadata(m, e);
  };
  EXPECT_TRUE(bad([](auto& m, auto&) { m.artifact_id = "other"; }));
  // Both sides get the same count, so a mismatch cannot explain the refusal. The value is one byte
  // over 5 GiB, which tests the size limit itself; the next line does the same for zero.
  EXPECT_TRUE(bad([](auto& m, auto& e) { m.ciphertext_bytes = e.artifact.ciphertext_bytes = 5368709121ull; }));
  EXPECT_TRUE(bad([](auto& m, auto& e) { m.ciphertext_bytes = e.artifact.ciphertext_bytes = 0; }));
  EXPECT_TRUE(bad([](auto& m, auto&) { m.envelope_version = "x"; }));
  EXPECT_TRUE(bad([](auto& m, auto&) { m.recipient_key_version = 2; }));
  EXPECT_TRUE(bad([](auto& m, auto&) { m.ciphertext_sha256 = std::string(64, 'A'); }));
}

}  // namespace
