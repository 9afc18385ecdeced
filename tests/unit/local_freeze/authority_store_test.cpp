// The review authority: its validity rules, the crash-safe store and the loader's choice among
// the copies left on disk.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "core/fs_seam.hpp"
#include "local_freeze/authority_store.hpp"
#include "platform/safe_fs.hpp"
#include "support.hpp"

namespace brisel::local_freeze {
namespace {

namespace fs = std::filesystem;
using testing::hex64;
using C = LocalFreezeFailureCode;

// Both the records and the file names on disk carry this id. It has to be a well-formed UUID or
// the baseline record stops being valid, and it has to contain lower-case letters, because
// LoadRefusals upper-cases it and expects a different name.
const std::string op = "0b5f1c3e-8a2d-4e6f-9b1a-2c3d4e5f6a7b";

// Baseline that passes every validity rule, so a test can change one thing and blame the verdict
// on that change. The source is just a path string here: the validity tests create no such file,
// while the store tests pass the path of a real one. The digests use different letters, so a field
// compared with the wrong neighbour would not match by accident.
PersistedResolutionReviewAuthority valid_authority(const std::string& source = "/home/u/song.flp") {
  PersistedResolutionReviewAuthority a;
  a.revision = 1;
  a.operation_id = op;
  a.source_path = source;
  a.source_sha256 = hex64('b');
  a.recipient_capability = json::Value(nlohmann::json{{"plugins", {"Serum"}}, {"version", 2.5}});
  // Derived from the capability set just above, so the order of the two lines matters. A test that
  // replaces the capability must call this again, or the record is refused for the mismatch and
  // not for what the test meant to show.
  a.recipient_capability_fingerprint = capability_fingerprint(a.recipient_capability);
  a.graph_fingerprint = hex64('a');
  a.plan_fingerprint = hex64('c');
  a.execution_disposition = "executable_full_render";
  return a;
}

// Copies the graph and capability fingerprints out of the record at the moment of the call.
// Changing either fingerprint in the record afterwards leaves the overrides bound to the old
// values, which makes the record invalid.
ResolutionOverridesEnvelope overrides_for(const PersistedResolutionReviewAuthority& a,
                                          std::vector<ResolutionOverrideInput> list) {
  return {std::string(overrides_schema), 1, {a.graph_fingerprint, a.recipient_capability_fingerprint, std::move(list)}};
}

// Table of single edits to the baseline record. A case expecting false must break one rule and
// leave the others intact, which is why edits that touch the capability or the source extension
// sometimes set a second field too.
TEST(ReviewAuthorityValidity, RulesOfAStorableRecord) {
  using Edit = std::function<void(PersistedResolutionReviewAuthority&)>;
  struct Case {
    const char* what;
    Edit edit;
    bool valid;
  };
  std::vector<ResolutionOverrideInput> many;
  // Gives the ids issue-0 to issue-1024. They are all different, so the case using them cannot be
  // refused as a duplicate and has to fail on the count of 1025.
  for (int i = 0; i < 1025; ++i) many.push_back({"issue-" + std::to_string(i), "keep_live"});
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"revision 0", [](auto& a) { a.revision = 0; }, false},
      {"schema_version 2", [](auto& a) { a.schema_version = 2; }, false},
      {"operation id not a UUID", [](auto& a) { a.operation_id = "op-1"; }, false},
      {"relative source", [](auto& a) { a.source_path = "song.flp"; }, false},
      {"upper-case extension", [](auto& a) { a.source_path = "/home/u/song.FLP"; }, true},
      {"mixed-case zip",
       [](auto& a) {
         // The extension is compared without regard to case, and a zip, unlike an flp, has to say
         // which entry inside it is meant. Both fields therefore change together.
         a.source_path = "/home/u/song.Zip";
         a.source_candidate_id = "song.flp";
       },
       true},
      {"flp with a candidate", [](auto& a) { a.source_candidate_id = "x"; }, false},
      {"zip without a candidate", [](auto& a) { a.source_path = "/home/u/song.zip"; }, false},
      {"zip with a blank candidate",
       [](auto& a) {
         a.source_path = "/home/u/song.zip";
         // Three spaces are not an empty string, so this shows that a candidate made of blanks is
         // refused as well.
         a.source_candidate_id = "   ";
       },
       false},
      {"zip with a 1024-byte candidate",
       [](auto& a) {
         a.source_path = "/home/u/song.zip";
         // The longest candidate allowed. The next case adds one byte and is refused, so the limit
         // is 1024 inclusive.
         a.source_candidate_id = std::string(1024, 'c');
       },
       true},
      {"zip with a 1025-byte candidate",
       [](auto& a) {
         a.source_path = "/home/u/song.zip";
         a.source_candidate_id = std::string(1025, 'c');
       },
       false},
      {"other extension", [](auto& a) { a.source_path = "/home/u/song.wav"; }, false},
      {"upper-case fingerprint", [](auto& a) { a.plan_fingerprint = hex64('C'); }, false},
      {"63-digit digest", [](auto& a) { a.source_sha256 = std::string(63, 'b'); }, false},
      {"disposition ready", [](auto& a) { a.execution_disposition = "ready"; }, false},
      {"every disposition", [](auto& a) { a.execution_disposition = "executable_mixer_stems"; }, true},
      {"overrides",
       [](auto& a) {
         // The second id shows that a colon, a dot and an underscore may appear in an override id;
         // the first shows the same for a hyphen.
         a.overrides = overrides_for(a, {{"issue-1", "keep_live"}, {"a:b.c_d", "freeze_closure"}});
       },
       true},
      {"1025 overrides", [&](auto& a) { a.overrides = overrides_for(a, many); }, false},
      {"override twice",
       [](auto& a) {
         // The id alone makes a duplicate: the two entries ask for different actions and the
         // record is still refused.
         a.overrides = overrides_for(a, {{"i", "keep_live"}, {"i", "full_render"}});
       },
       false},
      {"override id with a space",
       [](auto& a) {
         a.overrides = overrides_for(a, {{"i 1", "keep_live"}});
       },
       false},
      {"override action keep",
       [](auto& a) {
         // A prefix of the accepted action keep_live. Action names have to match in full.
         a.overrides = overrides_for(a, {{"i", "keep"}});
       },
       false},
      {"overrides for another graph",
       [](auto& a) {
         a.overrides = overrides_for(a, {});
         // Changed after the envelope was built, so the overrides name graph 'e' while the record
         // itself stays at graph 'a'.
         a.overrides->data.graph_fingerprint = hex64('e');
       },
       false},
      {"overrides tag",
       [](auto& a) {
         a.overrides = overrides_for(a, {});
         a.overrides->schema = "brisel.resolution-override";
       },
       false},
      {"portable result",
       [](auto& a) {
         // The last member ties the result to a plan, so it is taken from the record. The next
         // case puts hex64('9') there against the record's hex64('c') and is refused.
         a.portable_result =
             PersistedPortableResult{"/o", "/o/p.flp", hex64('1'), "/o/a.wav", hex64('2'), a.plan_fingerprint};
       },
       true},
      {"portable result of another plan",
       [](auto& a) {
         a.portable_result = PersistedPortableResult{"/o", "/o/p.flp", hex64('1'), "/o/a.wav", hex64('2'), hex64('9')};
       },
       false},
      {"portable result with a relative path",
       [](auto& a) {
         // Only the second path is relative; the folder and the audio path stay absolute, so one
         // relative path is enough to refuse the result.
         a.portable_result =
             PersistedPortableResult{"/o", "p.flp", hex64('1'), "/o/a.wav", hex64('2'), a.plan_fingerprint};
       },
       false},
      // The stored capability must hash to its fingerprint.
      {"capability edited",
       [](auto& a) {
         // The fingerprint is deliberately left as it was, so it still describes the capability
         // with one plug-in. The case after this one breaks the same pair from the other side.
         a.recipient_capability = json::Value(nlohmann::json{{"plugins", {"Serum", "Massive"}}, {"version", 2.5}});
       },
       false},
      {"fingerprint of another capability", [](auto& a) { a.recipient_capability_fingerprint = hex64('d'); }, false},
      {"capability null",
       [](auto& a) {
         a.recipient_capability = json::Value();
         // With the fingerprint recomputed, a null capability is acceptable: the rule is that
         // value and hash agree, not that the value is an object.
         a.recipient_capability_fingerprint = capability_fingerprint(a.recipient_capability);
       },
       true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one edit cannot leak into the next.
    auto a = valid_authority();
    c.edit(a);
    EXPECT_EQ(is_valid_review_authority(a), c.valid) << c.what;
  }
}

// A capability nested `depth` levels deep: arrays inside arrays around one object.
json::Value nested_capability(int depth) {
  nlohmann::json value = nlohmann::json::object();
  // Counting starts at 1 because the object is already one level: a depth of 3 gives [[{}]].
  // json::array is spelled out since bare braces around a single json value may be taken as a copy
  // instead of a one-element array.
  for (int i = 1; i < depth; ++i) value = nlohmann::json::array({value});
  return json::Value(value);
}

// The validity check and the reader must draw the line at the same depth, or the store could write
// a record it cannot load again. A capability of depth 126 makes 127 levels with the record and
// passes; 127 makes 128 and is refused by both.
TEST(ReviewAuthorityValidity, NothingIsValidThatItsReaderRefuses) {
  // The record itself is one level; the reader's budget ends at 128 levels in all.
  for (const auto& [depth, valid] :
       {std::pair{100, true}, std::pair{126, true}, std::pair{127, false}, std::pair{200, false}}) {
    auto a = valid_authority();
    a.recipient_capability = nested_capability(depth);
    // Keeps the hash rule satisfied, so depth is the one reason left for a refusal.
    a.recipient_capability_fingerprint = capability_fingerprint(a.recipient_capability);
    EXPECT_EQ(is_valid_review_authority(a), valid) << depth;
    EXPECT_EQ(json::read<PersistedResolutionReviewAuthority>(json::write_compact(a)).has_value(), valid) << depth;
  }
}

// Builds a record of exactly the allowed size and then one a single byte longer. The first is
// valid and the second is not, so the limit itself is still allowed.
TEST(ReviewAuthorityValidity, SizeLimitIsTheCompactText) {
  auto a = valid_authority();
  // An empty string measures the cost of everything except the padding. Each 'x' then adds one
  // byte, as it needs no escaping: with a base of 700 bytes, a padding of max_authority_bytes -
  // 700 would land on the limit.
  a.recipient_capability = json::Value(nlohmann::json(std::string()));
  const std::size_t base = json::write_compact(a).size();
  a.recipient_capability = json::Value(nlohmann::json(std::string(max_authority_bytes - base, 'x')));
  a.recipient_capability_fingerprint = capability_fingerprint(a.recipient_capability);
  // Guards the arithmetic. The base was measured with the old fingerprint, so the sum holds only
  // while all fingerprints have the same length.
  ASSERT_EQ(json::write_compact(a).size(), max_authority_bytes);
  EXPECT_TRUE(is_valid_review_authority(a));
  a.recipient_capability = json::Value(nlohmann::json(std::string(max_authority_bytes - base + 1, 'x')));
  a.recipient_capability_fingerprint = capability_fingerprint(a.recipient_capability);
  EXPECT_FALSE(is_valid_review_authority(a));
}

// The first revision is 1, since 0 is not a valid revision. At the top of the range the number
// stays put: wrapping round would give 0 and so a record the store refuses.
TEST(ReviewAuthorityValidity, RevisionsSaturate) {
  EXPECT_EQ(next_revision(std::nullopt), 1u);
  EXPECT_EQ(next_revision(4), 5u);
  EXPECT_EQ(next_revision(UINT64_MAX), UINT64_MAX);
}

// Gives each test its own directory with a small source file and a data folder that does not exist
// yet. Tests write through store() or place files by hand with write(), then look at the result
// through names() and found_revision().
class ReviewAuthorityStore : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use dir_ without
  // checking it.
  void SetUp() override {
    auto dir = platform::TempDir::create(fs::temp_directory_path(), "brisel-authority-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    source_ = dir_->path() / "song.flp";
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // before a test starts. Loading needs this file: once it is gone, the load fails with
    // source_changed.
    std::ofstream(source_) << "FLhd";
  }
  // SetUp does not create this folder; the first successful store does. Calling names() or write()
  // before that has nothing to work on.
  fs::path folder() const { return dir_->path() / "data" / authorities_folder_name; }
  fs::path record_path(const std::string& id = op) const { return folder() / ("review-" + id + ".json"); }
  // Returns a new store object each time, so what a test finds comes from the disk and not from
  // state kept in an earlier object. Passing a faulty file system affects that one store alone.
  AuthorityStore store(fs_seam::FileSystem& fs = fs_seam::real()) const {
    return AuthorityStore(dir_->path() / "data", fs);
  }
  // Records made here for different revisions differ in nothing else, so comparing a whole record
  // or its text also checks its revision.
  PersistedResolutionReviewAuthority authority(std::uint64_t revision) const {
    auto a = valid_authority(source_.string());
    a.revision = revision;
    return a;
  }
  // Directory iteration has no defined order, hence the sort. Tests compare the complete list, so
  // any leftover temporary or backup makes them fail.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  void write(const fs::path& p, const std::string& text) const { std::ofstream(p, std::ios::binary) << text; }
  // Looks up through the real file system. An empty result means either no record or a failed
  // lookup; the failed lookup is also reported as a test failure at once.
  std::optional<std::uint64_t> found_revision() const {
    auto found = store().find_review_authority(op);
    EXPECT_TRUE(found.has_value());
    if (!found || !*found) return std::nullopt;
    return (*found)->revision;
  }

  std::optional<platform::TempDir> dir_;
  fs::path source_;
};

TEST_F(ReviewAuthorityStore, StoresReplaceAndSweepOnlyTheirOwnTemporaries) {
  ASSERT_TRUE(store().store_review_authority(authority(1)));
  EXPECT_EQ(names(), std::vector<std::string>{"review-" + op + ".json"});
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // A temporary of the same operation, as an interrupted store would leave it: the next store has
  // to remove it. The file written after it belongs to another operation and has to survive.
  write(folder() / ("review-" + op + ".tmp-0123456789abcdef0123456789abcdef"), "left over");
  write(folder() / ("review-" + other + ".tmp-0123456789abcdef0123456789abcdef"), "another operation's");
  ASSERT_TRUE(store().store_review_authority(authority(2)));
  EXPECT_EQ(names(), (std::vector<std::string>{"review-" + op + ".json",
                                               "review-" + other + ".tmp-0123456789abcdef0123456789abcdef"}));
  std::ifstream in(record_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file holds exactly the compact text, the same form the size limit is measured on, with the
  // source path as it was given.
  EXPECT_EQ(text, json::write_compact(authority(2)));
  EXPECT_EQ(found_revision(), 2u);
  auto loaded = store().load_review_authority(op);
  ASSERT_TRUE(loaded.has_value());
  // Loading resolves the source path, so the loaded record can differ from the stored text when
  // the temporary directory is reached through a link.
  EXPECT_EQ(loaded->source_path, fs::canonical(source_).string());
}

TEST_F(ReviewAuthorityStore, RefusesInvalidRecordsAndWritesNothing) {
  ASSERT_TRUE(store().store_review_authority(authority(1)));
  auto bad = authority(2);
  // The fingerprint still belongs to the old capability, so the record is invalid. The checks
  // after the store show that the refusal came before any change on disk: no temporary appears and
  // revision 1 still loads.
  bad.recipient_capability = json::Value(nlohmann::json{{"plugins", nlohmann::json::array()}});
  EXPECT_EQ(store().store_review_authority(bad), fail(failure(C::contract_mismatch, "review_authority")));
  EXPECT_EQ(names(), std::vector<std::string>{"review-" + op + ".json"});
  EXPECT_EQ(found_revision(), 1u);
  auto bad_id = authority(2);
  bad_id.operation_id = "not-a-uuid";
  EXPECT_EQ(store().store_review_authority(bad_id), fail(failure(C::contract_mismatch, "review_authority")));
  // The same malformed id gives a different code here: looking it up is invalid input, while
  // storing a record that carries it breaks the record's contract.
  EXPECT_EQ(store().find_review_authority("not-a-uuid"), fail(failure(C::invalid_input, "review_authority")));
}

TEST_F(ReviewAuthorityStore, FailedStepsKeepTheOldRecordLoadable) {
  // Until the temporary is complete only the old record counts; once it is written and the
  // current record is being moved aside, the loader may already take the new one.
  for (auto opn : {fs_seam::Op::open, fs_seam::Op::write, fs_seam::Op::sync, fs_seam::Op::rename}) {
    // Starts each round from a folder with nothing but revision 1, so leftovers of the previous
    // failure cannot influence this one.
    fs::remove_all(folder());
    ASSERT_TRUE(store().store_review_authority(authority(1)));
    fs_seam::FaultyFileSystem faulty;
    faulty.fail(opn);
    EXPECT_EQ(store(faulty).store_review_authority(authority(2)),
              fail(failure(C::private_workspace_unavailable, "review_authority")))
        << fs_seam::op_name(opn);
    const auto found = found_revision();
    // When sync or rename fails, the bytes of revision 2 have already been written. A failed open
    // or write leaves no complete copy, so there revision 1 is the one acceptable answer.
    const bool temporary_complete = opn == fs_seam::Op::sync || opn == fs_seam::Op::rename;
    EXPECT_TRUE(found == 1u || (temporary_complete && found == 2u)) << fs_seam::op_name(opn);
    // The next store sweeps whatever the failed one left.
    ASSERT_TRUE(store().store_review_authority(authority(3)));
    EXPECT_EQ(names(), std::vector<std::string>{"review-" + op + ".json"});
  }
  fs::remove_all(folder());
  ASSERT_TRUE(store().store_review_authority(authority(1)));
  // The second rename (temporary into place) fails: the backup goes back.
  fs_seam::FaultyFileSystem faulty;
  // The first rename moves the current record to its backup name and the second moves the
  // temporary into place, so this fails with no record under the main name.
  faulty.fail(fs_seam::Op::rename, 2);
  EXPECT_FALSE(store(faulty).store_review_authority(authority(2)));
  EXPECT_TRUE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(folder() / ("review-" + op + ".json.bak")));
  // This also shows that the finished temporary is gone: the loader prefers the newest valid copy
  // and would otherwise return revision 2.
  EXPECT_EQ(found_revision(), 1u);
}

TEST_F(ReviewAuthorityStore, AFailedFolderFlushAfterTheRenameIsAWriteDone) {
  ASSERT_TRUE(store().store_review_authority(authority(1)));
  fs_seam::FaultyFileSystem faulty;
  // The new record already has its final name when the folder is flushed, so the store reports
  // success. A failed flush of the temporary itself is different and is reported as a failure.
  faulty.fail(fs_seam::Op::sync_directory);
  EXPECT_TRUE(store(faulty).store_review_authority(authority(2)));
  EXPECT_EQ(found_revision(), 2u);
}

TEST_F(ReviewAuthorityStore, LoaderChoosesAmongTheCopies) {
  ASSERT_TRUE(store().store_review_authority(authority(1)));  // creates the folder
  fs::remove(record_path());
  const fs::path main = record_path();
  const fs::path bak = folder() / ("review-" + op + ".json.bak");
  // Has the shape the store gives its temporaries, the operation id followed by 32 hexadecimal
  // digits, so the loader considers it.
  const fs::path tmp = folder() / ("review-" + op + ".tmp-00000000000000000000000000000000");
  const std::string r3 = json::write_compact(authority(3));
  const std::string r4 = json::write_compact(authority(4));
  // Shares revision 4 with the other copy but differs in content, so the revision cannot decide
  // between the two.
  auto r4_other = authority(4);
  r4_other.execution_disposition = "ready_live";
  // Revision 5 would win on its number, but the capability no longer matches its fingerprint. It
  // is used to show that validity is checked before revisions are compared.
  auto edited = authority(5);
  edited.recipient_capability = json::Value(nlohmann::json{{"plugins", {"Everything"}}});

  struct Case {
    const char* what;
    std::function<void()> arrange;
    // Three outcomes are told apart: a revision, success with no record, and a failure.
    Result<std::optional<std::uint64_t>, LocalFreezeFailure> expected;
  };
  const auto none = std::optional<std::uint64_t>{};
  const Case cases[] = {
      {"nothing", [] {}, none},
      {"only the backup", [&] { write(bak, r3); }, 3u},
      {"a newer temporary",
       [&] {
         write(main, r3);
         write(tmp, r4);
       },
       4u},
      {"one revision, two contents",
       [&] {
         write(main, r4);
         // The loader does not guess between two different records of one revision; it reports a
         // mismatch. The next case has the same revision in other spacing and loads, so the
         // comparison is by content and not by bytes.
         write(tmp, json::write_compact(r4_other));
       },
       fail(failure(C::contract_mismatch, "review_authority"))},
      {"one revision, other spacing",
       [&] {
         write(main, r4);
         write(tmp, json::write_pretty(authority(4)));
       },
       4u},
      {"an empty record beside its backup",
       [&] {
         // A damaged main record is passed over as long as another copy is valid. With no other
         // copy, as in the next case, it is an error and not the same as having no record.
         write(main, "");
         write(bak, r3);
       },
       3u},
      {"an empty record alone", [&] { write(main, ""); }, fail(failure(C::contract_mismatch, "review_authority"))},
      {"a link to a valid copy",
       [&] {
         // The target is a valid record, so the refusal is about the link itself. A link whose
         // target does not exist counts as no record at all.
         write(dir_->path() / "elsewhere.json", r3);
         fs::create_symlink(dir_->path() / "elsewhere.json", main);
       },
       fail(failure(C::contract_mismatch, "review_authority"))},
      {"a dangling link", [&] { fs::create_symlink(dir_->path() / "gone.json", main); }, none},
      {"a folder", [&] { fs::create_directory(main); }, fail(failure(C::contract_mismatch, "review_authority"))},
      {"another operation's record",
       [&] {
         auto a = authority(3);
         // The file name says one operation and the content another; the loader refuses the copy
         // even though the record is valid in itself.
         a.operation_id = "11111111-2222-4333-8444-555555555555";
         write(main, json::write_compact(a));
       },
       fail(failure(C::contract_mismatch, "review_authority"))},
      {"a newer copy with an edited capability",
       [&] {
         write(main, r3);
         write(tmp, json::write_compact(edited));
       },
       3u},
      {"too large",
       [&] {
         // Trailing spaces are legal in JSON, so size is the one thing wrong with this copy.
         write(main, r3 + std::string(max_authority_bytes, ' '));
         write(bak, r3);
       },
       3u},
  };
  for (const auto& c : cases) {
    // remove_all copes with the case that leaves a folder under the record's name, and it removes
    // links without touching their targets.
    for (const auto& e : fs::directory_iterator(folder())) fs::remove_all(e.path());
    c.arrange();
    auto found = store().find_review_authority(op);
    if (!c.expected) {
      EXPECT_EQ(found, fail(c.expected.error())) << c.what;
      // The lookup holds no value in these cases, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.what << ": " << code_name(found.error().code);
    EXPECT_EQ(found->has_value() ? std::optional((*found)->revision) : std::nullopt, *c.expected) << c.what;
  }
}

TEST_F(ReviewAuthorityStore, LoadRefusals) {
  // Loading requires a record, so finding none is a failure here, whereas find_review_authority
  // reports success with an empty result.
  EXPECT_EQ(store().load_review_authority(op), fail(failure(C::invalid_input, "review_authority")));
  ASSERT_TRUE(store().store_review_authority(authority(1)));
  // Names compare as bytes: the upper-case form of the id finds nothing.
  std::string upper = op;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(store().load_review_authority(upper), fail(failure(C::invalid_input, "review_authority")));
  // The record is still intact; only the project it refers to is gone, and the load notices.
  fs::remove(source_);
  EXPECT_EQ(store().load_review_authority(op), fail(failure(C::source_changed, "review_authority")));
  // A linked store folder is refused for loads and stores alike.
  fs::rename(folder(), dir_->path() / "real-folder");
  // The content behind the link is the same valid folder as before, so the link is the sole reason
  // for both refusals.
  fs::create_directory_symlink(dir_->path() / "real-folder", folder());
  EXPECT_EQ(store().find_review_authority(op), fail(failure(C::contract_mismatch, "review_authority")));
  EXPECT_EQ(store().store_review_authority(authority(2)), fail(failure(C::contract_mismatch, "review_authority")));
}

// The real file system without flushes: a crash of the process (not of the machine) is what the
// kill points simulate, and flushing a thousand times would only make the test slow.
class UnflushedFileSystem final : public fs_seam::FileSystem {
 public:
  fs_seam::FsResult<fs_seam::File> open(const fs::path& p, fs_seam::OpenMode m) override { return real().open(p, m); }
  fs_seam::FsStatus write(fs_seam::File& f, std::string_view b) override { return real().write(f, b); }
  // Reports success without flushing. The call still passes through a FaultyFileSystem wrapped
  // around this class, so it remains a kill point.
  fs_seam::FsStatus sync(fs_seam::File&) override { return {}; }
  fs_seam::FsStatus close(fs_seam::File& f) override { return real().close(f); }
  fs_seam::FsStatus sync_directory(const fs::path&) override { return {}; }
  fs_seam::FsStatus rename(const fs::path& a, const fs::path& b) override { return real().rename(a, b); }
  fs_seam::FsStatus rename_no_replace(const fs::path& a, const fs::path& b) override {
    return real().rename_no_replace(a, b);
  }
  fs_seam::FsStatus remove(const fs::path& p) override { return real().remove(p); }
  fs_seam::FsResult<std::string> read_file(const fs::path& p, std::uint64_t max) override {
    return real().read_file(p, max);
  }
  fs_seam::FsResult<fs_seam::EntryStatus> status(const fs::path& p) override { return real().status(p); }
  fs_seam::FsStatus create_directories(const fs::path& p) override { return real().create_directories(p); }
  fs_seam::FsResult<std::vector<fs_seam::DirectoryEntry>> list_directory(const fs::path& p) override {
    return real().list_directory(p);
  }
  fs_seam::FsResult<std::string> read_regular_file(const fs::path& p, std::uint64_t max) override {
    return real().read_regular_file(p, max);
  }

 private:
  // Hides the namespace function of the same name for the members above. The call has to stay
  // qualified, as a plain real() would call itself without end.
  static fs_seam::FileSystem& real() { return fs_seam::real(); }
};

// A chain of stores, each killed after every single file-system call it makes: whatever point
// the crash hit, a fresh load finds the previous revision or the one in progress, and the next
// store goes on from it. The records grow along the chain, so the steps differ in size.
TEST_F(ReviewAuthorityStore, CrashAtAnyPointLeavesTheOldOrTheNewRecord) {
  UnflushedFileSystem quick;
  // Depends on r alone, so the expected record can be rebuilt later for comparison. It carries r %
  // 7 overrides: 6 for revision 13 and none for revision 14, where the overrides stay unset.
  auto record = [&](std::uint64_t r) {
    auto a = authority(r);
    std::vector<ResolutionOverrideInput> list;
    for (std::uint64_t i = 0; i < r % 7; ++i) list.push_back({"issue-" + std::to_string(i), "full_render"});
    if (!list.empty()) a.overrides = overrides_for(a, std::move(list));
    return a;
  };
  constexpr std::uint64_t chain = 100;
  unsigned kill_points = 0;
  for (std::uint64_t r = 2; r <= chain; ++r) {
    // The calls of this store when nothing fails.
    fs::remove_all(folder());
    ASSERT_TRUE(store(quick).store_review_authority(record(r - 1)));
    // With no fault set, the wrapper just counts. The count holds for the runs below only because
    // they start from the same state, revision r - 1 alone in a new folder.
    fs_seam::FaultyFileSystem counting(quick);
    ASSERT_TRUE(store(counting).store_review_authority(record(r)));
    const unsigned calls = counting.total();
    for (unsigned kill = 0; kill < calls; ++kill, ++kill_points) {
      fs::remove_all(folder());
      ASSERT_TRUE(store(quick).store_review_authority(record(r - 1)));
      fs_seam::FaultyFileSystem faulty(quick);
      // The result of the killed store is ignored on purpose: the crash may come before or after
      // the new record has its final name, so success is not the point.
      faulty.crash_after(kill);
      (void)store(faulty).store_review_authority(record(r));
      // Plays the restarted process: a new store on a working file system, with whatever the crash
      // left in the folder.
      auto found = store(quick).find_review_authority(op);
      ASSERT_TRUE(found.has_value() && found->has_value()) << "revision " << r << ", kill point " << kill;
      const std::uint64_t got = (**found).revision;
      ASSERT_TRUE(got == r - 1 || got == r) << "revision " << r << ", kill point " << kill << ": " << got;
      // Compares the whole record, so a mix of old and new content would not pass on its revision
      // alone.
      ASSERT_EQ(**found, record(got));
      // Continues from the revision actually found, on top of the crash's leftovers, to show that
      // they do not block later stores.
      ASSERT_TRUE(store(quick).store_review_authority(record(got + 1))) << "kill point " << kill;
      auto after = store(quick).find_review_authority(op);
      ASSERT_TRUE(after && *after && (**after).revision == got + 1);
    }
  }
  // Keeps the test from passing with too few kill points. The outer loop runs 99 times, so this
  // asks for a little over 10 file-system calls per store on average.
  EXPECT_GE(kill_points, 1000u);
}

}  // namespace
}  // namespace brisel::local_freeze
