#include "project_library/scan.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "project_library/fingerprint.hpp"
#include "project_library/paths.hpp"

namespace brisel::project_library {

namespace {

struct Candidate {
  std::string key;
  std::filesystem::path path;
  std::string text;  // the path as stored in the known project
  std::string stamp;
  std::uint64_t modified_at_ms = 0;
  std::uint64_t size = 0;
  // Read ahead on all cores when the candidate may be hashed; taken by the pass that hashes it.
  std::optional<Result<StableFingerprint, LibraryError>> digest;
};

// What a scan writes for a candidate: hashed content or the change stamp.
struct Content {
  std::string fingerprint;
  std::optional<std::string> sha256;
};

bool wants_hash(const LibraryStore& store, const KnownProject& previous) {
  return previous.content_sha256.has_value() || store.analysis_cache.contains(previous.id);
}

// Below this many items a scan step runs on the calling thread alone: starting workers would
// cost more than it saves.
constexpr std::size_t parallel_threshold = 64;

// Runs `body(i)` for every i in [0, count), on a local set of workers (the calling thread
// included) when `parallel` is set and the count is worth it, else in order on this thread.
// Each index is handled exactly once; `body` writes only its own index's result.
template <class Body>
void for_each_index(std::size_t count, bool parallel, Body&& body) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (!parallel || count < parallel_threshold || cores == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::atomic_flag failure_taken;
  auto work = [&] {
    try {
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count && !failed.load();
           i = next.fetch_add(1, std::memory_order_relaxed))
        body(i);
    } catch (...) {
      if (!failure_taken.test_and_set()) failure = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t extra = std::min<std::size_t>(cores, count / (parallel_threshold / 2)) - 1;
    workers.reserve(extra);
    try {
      for (std::size_t w = 0; w < extra; ++w) workers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer workers than wished for: the ones that started and this thread do the rest.
    }
    work();
  }  // every worker has ended here
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

bool collect_project_files(FileSystem& fs, const std::filesystem::path& folder, WalkResult& out) {
  auto listing = fs.list_directory(folder);
  if (!listing) return false;
  bool complete = true;
  for (const auto& entry : *listing) {
    if (!entry.readable) {
      complete = false;
      continue;
    }
    // Most entries of a music folder are neither folders nor projects: their path is only built
    // when it is needed.
    std::optional<std::filesystem::path> built;
    auto path = [&]() -> std::filesystem::path& {
      if (!built) built.emplace(folder / entry.name);
      return *built;
    };
    FileInfo::Kind kind;
    if (entry.kind) {
      kind = *entry.kind;
    } else {
      auto info = fs.lstat(path());
      if (!info) {
        complete = false;
        continue;
      }
      kind = info->kind;
    }
    switch (kind) {
      case FileInfo::Kind::link:
        break;  // never followed, so a link cycle cannot make the walk loop
      case FileInfo::Kind::directory:
        if (!collect_project_files(fs, path(), out)) complete = false;
        break;
      case FileInfo::Kind::regular:
        if (is_project_file_name(entry.name)) {
          out.projects.push_back(std::move(path()));
        } else if (is_zip_file_name(entry.name)) {
          switch (fs.zip_content(path())) {
            case ZipContent::holds_project: out.projects.push_back(std::move(path())); break;
            case ZipContent::unreadable: out.unreadable_zips.push_back(std::move(path())); break;
            case ZipContent::no_project: break;
          }
        }
        break;
      case FileInfo::Kind::other:
        break;
    }
  }
  return complete;
}

ScanResult scan_store(LibraryStore& store, ScanEnvironment& env) {
  // The scan replaces the map as a whole; the old one is only read from here on.
  const std::map<std::string, KnownProject> previous = std::move(store.known_projects);
  store.known_projects.clear();
  std::map<std::string, KnownProject> next;
  ScanResult result;

  // Previous entries by (modified time, size), for projects that moved inside a root.
  struct StampHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::vector<const KnownProject*>, StampHash> by_stamp;
  for (const auto& [key, project] : previous) by_stamp[{project.modified_at_ms, project.size}].push_back(&project);

  auto copy_previous_of_root = [&](const std::string& root_id) {
    for (const auto& [key, project] : previous) {
      if (project.root_id == root_id) next.try_emplace(key, project);
    }
  };

  for (const auto& root : store.roots) {
    const std::filesystem::path root_path = root.path;
    auto root_info = env.fs.stat(root_path);
    if (!root_info || root_info->kind != FileInfo::Kind::directory) {
      result.roots.push_back({root.id, root.path, false, missing_root_message});
      copy_previous_of_root(root.id);
      continue;
    }

    WalkResult walk;
    bool complete = collect_project_files(env.fs, root_path, walk);

    // A candidate may be hashed below when its previous entry under the same key wants a hash,
    // or when it may be matched by stamp to one of this root that does.
    auto may_be_hashed = [&](const Candidate& c) {
      if (auto it = previous.find(c.key); it != previous.end()) return wants_hash(store, it->second);
      auto it = by_stamp.find({c.modified_at_ms, c.size});
      return it != by_stamp.end() && std::any_of(it->second.begin(), it->second.end(), [&](const KnownProject* m) {
               return m->root_id == root.id && wants_hash(store, *m);
             });
    };

    // The metadata of every path found and the texts made from it, on all cores when the file
    // system allows it; there, each candidate that may be hashed is hashed by the same worker,
    // right after its metadata. The passes below take candidates and digests in their own order,
    // so ids, order and refusals are the same as when hashing one by one. Only reads happen here.
    const bool parallel = env.fs.concurrent();
    std::vector<std::optional<Candidate>> found(walk.projects.size());
    for_each_index(walk.projects.size(), parallel, [&](std::size_t i) {
      auto info = env.fs.stat(walk.projects[i]);
      if (!info) return;
      auto& path = walk.projects[i];
      std::string key = normalize_project_key(path);
      std::string text = path_text(path);
      auto& c = found[i].emplace(Candidate{std::move(key), std::move(path), std::move(text),
                                           change_stamp(info->size, info->mtime), modified_at_ms(info->mtime),
                                           info->size, std::nullopt});
      if (parallel && may_be_hashed(c)) c.digest.emplace(read_stable_project_fingerprint(env.fs, c.path, *info));
    });
    std::vector<Candidate> candidates;
    candidates.reserve(found.size());
    for (auto& candidate : found) {
      if (!candidate) {
        complete = false;
        continue;
      }
      candidates.push_back(std::move(*candidate));
    }
    found.clear();
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.key < b.key; });

    std::unordered_set<std::string> given;
    given.reserve(candidates.size() + walk.unreadable_zips.size());
    // Each candidate is put once, last: its path text moves into the record. Candidates come in
    // key order, so the end of the map is the usual place of the next key.
    auto put = [&](Candidate& c, std::string id, Content content) {
      given.insert(id);
      next.insert_or_assign(next.end(), c.key,
                            KnownProject{std::move(id), root.id, std::move(c.text), c.modified_at_ms, c.size,
                                         std::move(content.fingerprint), std::move(content.sha256)});
    };
    auto hash = [&](Candidate& c) -> std::optional<Content> {
      auto digest = c.digest ? std::move(*c.digest) : read_stable_project_fingerprint(env.fs, c.path);
      c.digest.reset();
      if (!digest) return std::nullopt;
      return Content{"sha256:" + digest->sha256, digest->sha256};
    };

    // An archive that was a project but cannot be read now is most likely being written:
    // it keeps its record (id, override, analysis) until it reads consistently again.
    for (const auto& path : walk.unreadable_zips) {
      const auto key = normalize_project_key(path);
      auto it = previous.find(key);
      if (it != previous.end() && it->second.root_id == root.id && !given.contains(it->second.id)) {
        given.insert(it->second.id);
        next.insert_or_assign(key, it->second);
      }
    }

    std::vector<Candidate*> unmatched;
    for (auto& c : candidates) {
      auto it = previous.find(c.key);
      if (it == previous.end()) {
        unmatched.push_back(&c);
        continue;
      }
      const KnownProject& p = it->second;
      Content content{c.stamp, std::nullopt};
      if (wants_hash(store, p)) {
        auto hashed = hash(c);
        if (!hashed) {
          complete = false;
          continue;
        }
        content = std::move(*hashed);
      }
      put(c, given.contains(p.id) ? env.new_project_id() : p.id, std::move(content));
    }

    for (Candidate* c : unmatched) {
      std::vector<const KnownProject*> matches;
      if (auto it = by_stamp.find({c->modified_at_ms, c->size}); it != by_stamp.end()) {
        for (const KnownProject* m : it->second) {
          if (m->root_id == root.id && !given.contains(m->id)) matches.push_back(m);
        }
      }
      if (matches.size() != 1) {
        put(*c, env.new_project_id(), {c->stamp, std::nullopt});
        continue;
      }
      const KnownProject& m = *matches.front();
      if (!wants_hash(store, m)) {
        put(*c, m.id, {c->stamp, std::nullopt});
        continue;
      }
      auto hashed = hash(*c);
      if (!hashed) {
        complete = false;
        continue;
      }
      if (!m.content_sha256 || *m.content_sha256 == *hashed->sha256) {
        put(*c, m.id, std::move(*hashed));
      } else {
        put(*c, env.new_project_id(), {c->stamp, std::nullopt});
      }
    }

    if (complete) {
      result.complete_roots.insert(root.id);
      result.roots.push_back({root.id, root.path, true, std::nullopt});
    } else {
      std::erase_if(next, [&](const auto& kv) { return kv.second.root_id == root.id; });
      copy_previous_of_root(root.id);
      result.roots.push_back({root.id, root.path, false, partial_root_message});
    }
  }

  std::unordered_map<std::string_view, const KnownProject*> by_id;
  by_id.reserve(next.size());
  for (const auto& [key, project] : next) by_id.emplace(project.id, &project);

  std::erase_if(store.manual_audio_overrides, [&](const auto& kv) { return !by_id.contains(kv.first); });
  std::erase_if(store.analysis_cache, [&](const auto& kv) {
    auto it = by_id.find(kv.first);
    return it == by_id.end() || kv.second.fingerprint != it->second->fingerprint ||
           kv.second.analysis_revision != current_analysis_revision;
  });
  store.known_projects = std::move(next);
  return result;
}

LibraryProjectEntry make_entry(const LibraryStore& store, const KnownProject& project) {
  LibraryProjectEntry e;
  e.id = project.id;
  e.path = project.path;
  const auto name = file_name_of(project.path);
  e.display_name = name.empty() ? "Untitled project" : std::string(file_stem(name));
  e.relative_path = project.path;
  for (const auto& root : store.roots) {
    if (root.id == project.root_id) {
      e.relative_path = relative_path_text(project.path, root.path);
      break;
    }
  }
  e.modified_at_ms = project.modified_at_ms;
  e.size = project.size;
  e.root_id = project.root_id;
  e.fingerprint = project.fingerprint;
  e.source_kind = is_zip_file_name(project.path) ? "zip" : "loose-flp";
  if (auto it = store.analysis_cache.find(project.id); it != store.analysis_cache.end()) {
    e.cached_analysis_state = "cached";
    e.analysis_summary = it->second.summary;
  } else {
    e.cached_analysis_state = "not_analyzed";
  }
  if (auto it = store.manual_audio_overrides.find(project.id); it != store.manual_audio_overrides.end()) {
    e.preview_audio_override = it->second;
  }
  return e;
}

LibraryView build_view(const LibraryStore& store, const ScanResult& scan, const RootNotes& notes) {
  LibraryView view;
  view.roots = scan.roots;
  for (auto& status : view.roots) {
    if (auto it = notes.find(status.id); it != notes.end() && status.available) status.message = it->second;
  }
  for (const auto& [key, project] : store.known_projects) {
    if (scan.complete_roots.contains(project.root_id)) view.projects.push_back(make_entry(store, project));
  }
  std::sort(view.projects.begin(), view.projects.end(), [](const auto& a, const auto& b) {
    if (a.modified_at_ms != b.modified_at_ms) return a.modified_at_ms > b.modified_at_ms;
    return a.path < b.path;
  });
  return view;
}

}  // namespace brisel::project_library
