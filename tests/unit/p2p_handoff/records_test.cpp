// The authority and binding files: the bounded readers, the members, validation, the successor
// rules, the loads that pick the newest copy among the main file and its side files, the stores
// and writes, and links planted under the records' names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "unit/p2p_handoff/support.hpp"

namespace {

using namespace brisel::custody_testing;
using brisel::fs_seam::real;

// Trailing spaces are legal JSON whitespace, so the padded text holds the same record and differs
// only in length. The size must not be smaller than the text: the subtraction is unsigned and
// would wrap to a huge count, which makes append throw.
std::string padded_to(std::string json, std::size_t size) {
  json.append(size - json.size(), ' ');
  return json;
}

class CustodyRecords : public testing::Test {
 protected:
  // The scratch folder has to be declared before the paths, because members are initialised in
  // declaration order and dir is built from it.
  Scratch scratch;
  fsys::path dir = scratch / "p2p-s1";
  fsys::path main = dir / "handoff-authority.json";
  // Loads and stores are given the path of the main file alone and work out the side names
  // themselves, so these names must match what that code derives or the planted copies would go
  // unnoticed.
  fsys::path bak = dir / "handoff-authority.bak";
  fsys::path tmp = dir / "handoff-authority.tmp";
  fsys::path bmain = dir / "binding.json";
  fsys::path bbak = dir / "binding.bak";
  fsys::path btmp = dir / "binding.tmp";
  void SetUp() override { fsys::create_directories(dir); }
};

TEST_F(CustodyRecords, ReadersAreBoundedTo16384Bytes) {
  const auto a = authority();
  const auto b = binding_for(a);
  // The limit is inclusive: the same record is accepted at 16384 bytes and refused at 16385. The
  // oversized size comes last on purpose, since the files it leaves behind are the starting state
  // for the loads below.
  for (auto [size, usable] : {std::pair{std::size_t{16384}, true}, {std::size_t{16385}, false}}) {
    write_file(main, padded_to(write_handoff_custody_binding(a), size));
    write_file(bmain, padded_to(write_p2p_workspace_binding_json(b), size));
    EXPECT_EQ(read_handoff_authority_file(real(), main).has_value(), usable) << size;
    EXPECT_EQ(read_p2p_workspace_binding_file(real(), bmain).has_value(), usable) << size;
  }
  // An oversized authority gives way to a usable backup; an oversized binding fails the load
  // without looking at its side files.
  write_file(bak, write_handoff_custody_binding(a));
  write_file(bbak, write_p2p_workspace_binding_json(b));
  EXPECT_EQ(load_handoff_authority(real(), main), a);
  // The load also repairs the folder: the main file is back in its compact form, without the
  // padding, and the backup is gone.
  EXPECT_EQ(read_file(main), write_handoff_custody_binding(a));
  EXPECT_FALSE(fsys::exists(bak));
  EXPECT_FALSE(load_p2p_workspace_binding(real(), bmain));
  EXPECT_TRUE(fsys::exists(bbak));
}

TEST_F(CustodyRecords, JsonFormsAreCompactInDeclaredOrder) {
  auto a = authority("s1", "art1", 100, true, 3);
  EXPECT_EQ(
      write_handoff_custody_binding(a),
      R"({"schema_version":1,"session_id":"s1","generation":3,"artifact_id":"art1","recipient_user_id":"user_b",)"
      R"("recipient_device_id":"dev_b","initiator_device_id":"dev_a","declaration":{"transfer_id":"art1",)"
      R"("ciphertext_bytes":100,"ciphertext_sha256":")" +
          std::string(64, 'a') +
          R"(","envelope_version":"brisel-age-x25519-v1"},"selected_transport":"p2p_direct","receipt_ready":true,)"
          R"("created_at":"2026-12-17T03:00:00Z"})");
  auto b = binding_for(authority());
  b.render_job = RenderJobReference{"job1", 2};
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means that
  // the text starts with this prefix.
  EXPECT_EQ(
      write_p2p_workspace_binding_json(b).rfind(
          R"({"schema_version":1,"session_id":"s1","generation":2,"artifact_id":"art1","render_job":{"job_id":"job1","attempt":2},"declaration":{)",
          0),
      0u);
  // An unset optional is written as an explicit null rather than left out, so the set of members
  // stays the same whether or not there is a render job or a transport.
  EXPECT_NE(write_p2p_workspace_binding_json(binding_for(authority())).find(R"("render_job":null)"), std::string::npos);
  EXPECT_NE(write_p2p_workspace_binding_json(binding_for(authority())).find(R"("selected_transport":null)"),
            std::string::npos);
}

TEST_F(CustodyRecords, MembersOfTheFiles) {
  const std::string good = write_handoff_custody_binding(authority());
  // The edited tree is dumped with its keys sorted by name, not in declared order. The usable case
  // built by the next helper therefore also shows that the reader accepts members in another
  // order.
  auto with = [&](const std::string& member, nlohmann::json value) {
    auto tree = nlohmann::json::parse(good);
    tree[member] = std::move(value);
    return tree.dump();
  };
  auto without = [&](const std::string& member) {
    auto tree = nlohmann::json::parse(good);
    tree.erase(member);
    return tree.dump();
  };
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  // The extra and the repeated member are spliced into the text after cutting off the closing
  // brace, because a parsed tree holds one value per key and could not carry a duplicate. The
  // generation 4294967296 is 2 to the power 32, one more than a 32-bit field can hold. A missing
  // selected_transport reads as unset, while a missing created_at makes the file unusable.
  const Case cases[] = {
      {"as written", good, true},
      {"an extra member", good.substr(0, good.size() - 1) + R"(,"extra":1})", false},
      {"a member twice", good.substr(0, good.size() - 1) + R"(,"generation":2})", false},
      {"no created_at", without("created_at"), false},
      {"no selected_transport", without("selected_transport"), true},
      {"generation above 32 bits", with("generation", 4294967296ull), false},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    write_file(main, c.text);
    EXPECT_EQ(read_handoff_authority_file(real(), main).has_value(), c.usable) << c.what;
  }
  auto jb = nlohmann::json::parse(write_p2p_workspace_binding_json(binding_for(authority())));
  // Strictness reaches into nested objects: job_id and attempt are both present and well formed,
  // so the extra member is what makes the binding unreadable.
  jb["render_job"] = {{"job_id", "j"}, {"attempt", 1}, {"extra", 0}};
  write_file(bmain, jb.dump());
  EXPECT_FALSE(read_p2p_workspace_binding_file(real(), bmain));
}

TEST_F(CustodyRecords, Validation) {
  struct Case {
    const char* what;
    // Most changes are made to both records alike, so that the two expected columns show where the
    // validators part. A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(HandoffCustodyBinding&, P2pWorkspaceBinding&);
    bool authority_valid;
    bool binding_valid;
  };
  // Both validators require that receipt_ready and selected_transport are set together, that the
  // transfer id equals the artifact id, that the generation is not 0, and that created_at is a
  // time. The binding validator is stricter about the declaration: an upper-case digest, an
  // unknown envelope or zero bytes pass in an authority but not in a binding.
  const Case cases[] = {
      {"as built", [](auto&, auto&) {}, true, true},
      {"ready without transport", [](auto& a, auto& b) { a.receipt_ready = b.receipt_ready = true; }, false, false},
      {"transport without ready",
       [](auto& a, auto& b) { a.selected_transport = b.selected_transport = P2pTransport::p2p_turn; }, false, false},
      {"transfer id not the artifact",
       [](auto& a, auto& b) { a.declaration.transfer_id = b.declaration.transfer_id = "other"; }, false, false},
      {"upper-case digest",
       [](auto& a, auto& b) {
         a.declaration.ciphertext_sha256 = b.declaration.ciphertext_sha256 = std::string(64, 'A');
       },
       true, false},
      {"another envelope",
       [](auto& a, auto& b) { a.declaration.envelope_version = b.declaration.envelope_version = "v2"; }, true, false},
      {"zero bytes", [](auto& a, auto& b) { a.declaration.ciphertext_bytes = b.declaration.ciphertext_bytes = 0; },
       true, false},
      {"generation 0", [](auto& a, auto& b) { a.generation = b.generation = 0; }, false, false},
      {"unsafe session", [](auto& a, auto& b) { a.session_id = b.session_id = "s/1"; }, false, false},
      {"created_at not a time", [](auto& a, auto& b) { a.created_at = b.created_at = "yesterday"; }, false, false},
      {"render job attempt 0",
       [](auto&, auto& b) {
         b.render_job = RenderJobReference{"j", 0};
       },
       true, false},
      {"render job id of 129",
       [](auto&, auto& b) {
         b.render_job = RenderJobReference{std::string(129, 'j'), 1};
       },
       true, false},
      {"render job",
       [](auto&, auto& b) {
         b.render_job = RenderJobReference{"j", 1};
       },
       true, true},
  };
  for (const auto& c : cases) {
    // Fresh records are built for each case, so that one case's change cannot leak into the next.
    auto a = authority();
    auto b = binding_for(a);
    c.change(a, b);
    EXPECT_EQ(validate_handoff_custody_binding(a), c.authority_valid) << c.what;
    EXPECT_EQ(validate_p2p_workspace_binding(b), c.binding_valid) << c.what;
  }
}

TEST_F(CustodyRecords, SuccessorRules) {
  // The base record is generation 2 without a receipt. Each variant below changes one aspect of
  // it, so a refusal can be traced to that aspect.
  const auto a = authority();
  auto higher = a;
  higher.generation = 3;
  auto ready = a;
  ready.receipt_ready = true;
  ready.selected_transport = P2pTransport::p2p_turn;
  auto lower = a;
  lower.generation = 1;
  auto other_user = a;
  other_user.recipient_user_id = "user_c";
  auto ready_higher = ready;
  ready_higher.generation = 4;
  struct Case {
    const char* what;
    HandoffCustodyBinding old_record, new_record;
    bool successor;
  };
  // A record may be replaced by an equal one, by a higher generation, or by the same generation
  // with its receipt. Once the receipt is in, nothing but an equal record follows: going from the
  // ready generation 2 to the ready generation 4 is refused although the number rises.
  const Case cases[] = {
      {"equal", a, a, true},
      {"higher generation", a, higher, true},
      {"receipt", a, ready, true},
      {"lower generation", a, lower, false},
      {"another recipient", a, other_user, false},
      {"after the receipt", ready, ready_higher, false},
      {"receipt equal", ready, ready, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_compatible_authority_successor(c.old_record, c.new_record), c.successor) << c.what;

  const auto b = binding_for(a);
  auto b_ready = binding_for(a, true);
  auto b_ready_higher = b_ready;
  b_ready_higher.generation = 5;
  auto b_job = b;
  // The render job is part of what a successor must keep. Adding one at the same generation is
  // refused, which is why a rebind has to go through the plain write instead of the store.
  b_job.render_job = RenderJobReference{"j", 1};
  auto b_lower = b;
  b_lower.generation = 1;
  EXPECT_TRUE(is_compatible_binding_successor(b, b_ready));
  EXPECT_TRUE(is_compatible_binding_successor(b_ready, b_ready));
  EXPECT_FALSE(is_compatible_binding_successor(b_ready, b_ready_higher));
  EXPECT_FALSE(is_compatible_binding_successor(b, b_job));
  EXPECT_FALSE(is_compatible_binding_successor(b, b_lower));
}

TEST_F(CustodyRecords, AuthorityLoadTakesTheNewestCopy) {
  const auto a = authority();
  auto higher = a;
  higher.generation = 3;
  auto ready = a;
  ready.receipt_ready = true;
  ready.selected_transport = P2pTransport::p2p_direct;
  auto ready_higher = ready;
  ready_higher.generation = 9;
  auto foreign = authority("s2", "art2");
  using Opt = std::optional<HandoffCustodyBinding>;
  struct Case {
    const char* what;
    // An empty optional means that the file is not created, and an empty result means that the
    // load is expected to give nothing.
    Opt main_copy, bak_copy, tmp_copy;
    Opt result;
    bool files_kept;  // nothing touched (a conflict)
  };
  // With generation 2 in the main file and 3 in the temporary, the load returns 3, moves it under
  // the main name and leaves no side file. In the last two cases the temporary is no legal
  // successor of the main copy, so the load picks neither and leaves both for inspection.
  const Case cases[] = {
      {"main only", a, {}, {}, a, false},
      {"temporary of a higher generation", a, {}, higher, higher, false},
      {"backup and temporary equal, no main", {}, a, a, a, false},
      {"older backup", higher, a, {}, higher, false},
      {"ready main and a later temporary conflict", ready, {}, ready_higher, {}, true},
      {"another session in the temporary", a, {}, foreign, {}, true},
  };
  for (const auto& c : cases) {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    if (c.main_copy) write_file(main, write_handoff_custody_binding(*c.main_copy));
    if (c.bak_copy) write_file(bak, write_handoff_custody_binding(*c.bak_copy));
    if (c.tmp_copy) write_file(tmp, write_handoff_custody_binding(*c.tmp_copy));
    const auto before = snapshot(dir);
    // The peek has to run before the load, because the load may rearrange the files. The snapshot
    // includes modification times, so even a rewrite with identical bytes would show up as a
    // write.
    EXPECT_EQ(peek_handoff_authority(real(), main), c.result) << c.what;
    EXPECT_EQ(snapshot(dir), before) << c.what << ": the peek wrote";
    EXPECT_EQ(load_handoff_authority(real(), main), c.result) << c.what;
    if (c.files_kept) {
      EXPECT_EQ(snapshot(dir), before) << c.what;
    } else {
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"handoff-authority.json"}) << c.what;
      // Dereferencing the result is sound here because each case that does not keep its files
      // expects a record.
      EXPECT_EQ(read_file(main), write_handoff_custody_binding(*c.result)) << c.what;
    }
  }
}

TEST_F(CustodyRecords, AuthorityStore) {
  const auto a = authority();
  ASSERT_TRUE(store_handoff_authority(real(), main, a));
  EXPECT_TRUE(store_handoff_authority(real(), main, a));  // equal: rewritten
  auto lower = a;
  lower.generation = 1;
  // Generation and parties are unchanged here; a different creation time alone makes it another
  // handoff.
  auto other_created = a;
  other_created.created_at = "2026-12-17T04:00:00Z";
  for (const auto& bad : {lower, other_created}) {
    auto r = store_handoff_authority(real(), main, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "package_integrity_mismatch");
  }
  // The refused stores left the first record's bytes in place and no temporary behind.
  EXPECT_EQ(read_file(main), write_handoff_custody_binding(a));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"handoff-authority.json"});

  // Only side files: written without comparing, the backup removed.
  fsys::remove(main);
  // This backup belongs to another session and artifact, so a successor check against it would
  // refuse the store. Success shows that no such check is made when the main file is absent.
  write_file(bak, write_handoff_custody_binding(authority("s9", "art9")));
  ASSERT_TRUE(store_handoff_authority(real(), main, a));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"handoff-authority.json"});

  // A damaged main with no usable side copy refuses every store.
  write_file(main, "{");
  EXPECT_EQ(store_handoff_authority(real(), main, a).error().code, "package_integrity_mismatch");
  EXPECT_EQ(read_file(main), "{");
}

// Bindings resolve conflicts differently from authorities. A ready main file wins over a later
// temporary, which is deleted, where the authority load reports a conflict. A damaged main file
// ends the load even with a good backup beside it, where the authority load falls back to the
// backup.
TEST_F(CustodyRecords, BindingLoad) {
  const auto b = binding_for(authority());
  auto higher = b;
  higher.generation = 4;
  auto ready = binding_for(authority(), true);
  auto ready_higher = ready;
  ready_higher.generation = 7;
  auto other_created = b;
  other_created.created_at = "2026-12-18T00:00:00Z";
  const std::string j = write_p2p_workspace_binding_json(b);
  using Opt = std::optional<P2pWorkspaceBinding>;
  struct Case {
    const char* what;
    // The copies are raw text rather than records, so that a case can plant a file that does not
    // parse.
    std::optional<std::string> main_copy, bak_copy, tmp_copy;
    Opt result;
    std::vector<std::string> after;
  };
  // A good backup next to an unreadable temporary is promoted to the main name, and the temporary
  // stays. Two readable copies with different creation times are not ranked: the load fails and
  // both remain. The expected names are in sorted order because names_in sorts them.
  const Case cases[] = {
      {"temporary of a higher generation", j, {}, write_p2p_workspace_binding_json(higher), higher, {"binding.json"}},
      {"ready main, later temporary removed",
       write_p2p_workspace_binding_json(ready),
       {},
       write_p2p_workspace_binding_json(ready_higher),
       ready,
       {"binding.json"}},
      {"backup with an invalid temporary", {}, j, "{", b, {"binding.json", "binding.tmp"}},
      {"backup and temporary of other creations",
       {},
       j,
       write_p2p_workspace_binding_json(other_created),
       {},
       {"binding.bak", "binding.tmp"}},
      {"damaged main", "{", j, {}, {}, {"binding.bak", "binding.json"}},
      {"nothing", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    if (c.main_copy) write_file(bmain, *c.main_copy);
    if (c.bak_copy) write_file(bbak, *c.bak_copy);
    if (c.tmp_copy) write_file(btmp, *c.tmp_copy);
    const auto before = snapshot(dir);
    EXPECT_EQ(peek_p2p_workspace_binding(real(), bmain), c.result) << c.what;
    EXPECT_EQ(snapshot(dir), before) << c.what << ": the peek wrote";
    auto loaded = load_p2p_workspace_binding(real(), bmain);
    // The load returns a result with an error and the peek an optional, so the load's answer is
    // converted to compare both with the same expectation.
    EXPECT_EQ(loaded ? Opt(*loaded) : Opt(), c.result) << c.what;
    if (!loaded) {
      EXPECT_EQ(loaded.error(), NodeFailureCode::reservation_invalid);
    }
    EXPECT_EQ(names_in(dir), c.after) << c.what;
  }
}

TEST_F(CustodyRecords, BindingStoreAndWrite) {
  const auto b = binding_for(authority());
  ASSERT_TRUE(store_p2p_workspace_binding(real(), bmain, b));
  // The order matters: the first binding is replaced by its ready form, a legal successor, and the
  // next line then tries to go back.
  EXPECT_TRUE(store_p2p_workspace_binding(real(), bmain, binding_for(authority(), true)));
  EXPECT_FALSE(store_p2p_workspace_binding(real(), bmain, b));  // a ready binding is final
  auto invalid = b;
  invalid.generation = 0;
  // The target does not exist yet, so the refusal comes from validation and not from a comparison
  // with a stored record.
  EXPECT_FALSE(store_p2p_workspace_binding(real(), dir / "other.json", invalid));
  EXPECT_FALSE(fsys::exists(dir / "other.json"));
  // A relative path is refused. The check after it makes sure that nothing was created in the
  // working directory either.
  EXPECT_FALSE(write_p2p_workspace_binding(real(), "binding.json", b));
  EXPECT_FALSE(fsys::exists("binding.json"));
  // The rebind path writes whatever it is given.
  auto rebound = binding_for(authority(), true);
  // The stored binding is ready and has no render job, so the store's successor rule would refuse
  // this record.
  rebound.render_job = RenderJobReference{"j", 2};
  EXPECT_TRUE(write_p2p_workspace_binding(real(), bmain, rebound));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"binding.json"});
}

TEST_F(CustodyRecords, LinksUnderTheRecordNamesAreNeitherReadNorWrittenThrough) {
  const fsys::path outside = scratch / "outside";
  fsys::create_directories(outside);
  // The targets hold valid records, so a reader that followed the links would succeed. Each
  // refusal below is therefore due to the link and not to the content.
  write_file(outside / "a.json", write_handoff_custody_binding(authority()));
  write_file(outside / "b.json", write_p2p_workspace_binding_json(binding_for(authority())));
  const auto before = snapshot(outside);
  fsys::create_symlink(outside / "a.json", main);
  fsys::create_symlink(outside / "b.json", bmain);
  EXPECT_FALSE(read_handoff_authority_file(real(), main));
  EXPECT_FALSE(load_handoff_authority(real(), main));
  EXPECT_FALSE(load_p2p_workspace_binding(real(), bmain));
  // The record equals the one behind the link, so a store that followed it would find a legal
  // successor and go ahead.
  EXPECT_FALSE(store_handoff_authority(real(), main, authority()));
  // Removing a link leaves its target alone. The main names must be free so that the next stores
  // get as far as their temporaries.
  fsys::remove(main);
  fsys::remove(bmain);
  // A planted temporary link is not written through.
  fsys::create_symlink(outside / "a.json", tmp);
  fsys::create_symlink(outside / "b.json", btmp);
  EXPECT_FALSE(store_handoff_authority(real(), main, authority()));
  EXPECT_FALSE(store_p2p_workspace_binding(real(), bmain, binding_for(authority())));
  // Modification times are compared as well, so a write of the same bytes through a link would be
  // noticed.
  EXPECT_EQ(snapshot(outside), before);
}

TEST_F(CustodyRecords, DeclarationsDiffer) {
  const auto d = authority().declaration;
  auto e = d;
  EXPECT_FALSE(ciphertext_declarations_differ(d, e));
  // The other members still match, so a difference in the envelope alone is enough.
  e.envelope_version = "x";
  EXPECT_TRUE(ciphertext_declarations_differ(d, e));
}

}  // namespace
