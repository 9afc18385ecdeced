#include "project_library/scan.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "project_library/fingerprint.hpp"
#include "project_library/paths.hpp"

namespace brisel::project_library {

namespace {

using ProjectMap = std::map<std::string, KnownProject>;

// A project found by the walk. It holds no path object: the path is the lossless text, which is
// also its key, and is made again from the text in the rare cases that read the file once more.
struct Candidate {
  std::string text;  // the path as stored in the known project, and its key
  struct timespec mtime {};
  std::uint64_t modified_at_ms = 0;
  std::uint64_t size = 0;
  std::optional<ProjectMap::iterator> previous;  // the previous entry under the same key, if any
  // Read ahead on all cores when the candidate may be hashed; taken by the pass that hashes it.
  std::optional<Result<StableFingerprint, LibraryError>> digest;
  bool gone = false;  // removed between the listing and the read of its metadata
};

// What a scan writes for a candidate: hashed content or the change stamp.
struct Content {
  std::string fingerprint;
  std::optional<std::string> sha256;
};

bool wants_hash(const LibraryStore& store, const KnownProject& previous) {
  return previous.content_sha256.has_value() || store.analysis_cache.contains(previous.id);
}

// The ids given so far in a root's pass, as views of strings that outlive the pass: one flat
// table, as a rescan marks every project's id once.
class IdSet {
 public:
  explicit IdSet(std::size_t expected) { rehash(std::bit_ceil(std::max<std::size_t>(16, expected * 2))); }

  // False when the id was given already.
  bool insert(std::string_view id) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    Slot& slot = slots_[find(id, mark(id))];
    if (slot.mark != 0) return false;
    slot = {mark(id), id};
    ++size_;
    return true;
  }
  bool contains(std::string_view id) const { return slots_[find(id, mark(id))].mark != 0; }
  // The entry of `id` views the string at `old_data` (whose text may be gone by now): it views
  // `id` from here on.
  void repoint(const char* old_data, std::string_view id) {
    for (std::size_t i = mark(id) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].mark == 0) return;
      if (slots_[i].id.data() == old_data) {
        slots_[i].id = id;
        return;
      }
    }
  }

 private:
  struct Slot {
    std::size_t mark = 0;  // the hash with its lowest bit set; 0 for a free slot
    std::string_view id;
  };
  static std::size_t mark(std::string_view id) { return std::hash<std::string_view>{}(id) | 1; }
  // The slot of `id`, or the free one where it would go.
  std::size_t find(std::string_view id, std::size_t mark) const {
    for (std::size_t i = mark & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.mark == 0 || (slot.mark == mark && slot.id == id)) return i;
    }
  }
  void rehash(std::size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.mark != 0) slots_[find(slot.id, slot.mark)] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// True when no two roots share an id and none lies inside another (or is the same folder): then
// a previous entry taken over by the root that finds it is read by no other root.
bool roots_are_disjoint(const std::vector<RegisteredRoot>& roots) {
  auto inside = [](std::string_view inner, std::string_view outer) {
    if (!inner.starts_with(outer)) return false;
    return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (std::size_t j = i + 1; j < roots.size(); ++j) {
      if (roots[i].id == roots[j].id || inside(roots[i].path, roots[j].path) || inside(roots[j].path, roots[i].path)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// What the walk found in one folder, in the listing's order (or in name order, when asked): a
// project, an archive that could not be read, or a subfolder (whose own finds come at that
// place).
struct WalkItem {
  enum class Kind { project, unreadable_zip, folder } kind;
  // Empty for a ".flp" project of a walk that reads the projects: the reader makes it from the
  // folder's path and the name, on its own thread.
  std::filesystem::path path;
  std::size_t child = 0;               // the subfolder's node, for `folder`
  std::optional<Candidate> candidate;  // a project's metadata, when the walk reads it
  // The entry's name, and a '/' after a folder's: in this order a folder's finds come where an
  // order by whole path puts them, since every path below the folder goes on with a '/'.
  std::string order;
};

struct WalkNode {
  std::filesystem::path path;
  std::vector<WalkItem> items;
  bool complete = true;
  // A subfolder removed between its parent's listing and its own is simply gone; the root
  // itself is not (it may be a drive that went away during the scan).
  bool may_vanish = true;
  std::size_t projects = 0;  // items that are projects
};

// Lists one folder and sorts its entries into `node.items`; `add_folder(path)` is called for
// every subfolder, in listing order, and returns the index of the node that will walk it. With
// `in_name_order` the items are then put in the order of their names (see `WalkItem::order`).
// The projects' metadata is read afterwards, by `read_projects`, when `reading` is set.
template <class AddFolder>
void walk_folder(FileSystem& fs, WalkNode& node, bool in_name_order, bool reading, AddFolder&& add_folder) {
  auto listing = fs.list_directory(node.path);
  if (!listing) {
    if (!(node.may_vanish && names_a_gone_path(listing.error()))) node.complete = false;
    return;
  }
  const std::filesystem::path& folder = node.path;
  node.items.reserve(listing->size());
  for (auto& entry : *listing) {
    if (!entry.readable) {
      node.complete = false;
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
        if (!names_a_gone_path(info.error())) node.complete = false;
        continue;
      }
      kind = info->kind;
    }
    switch (kind) {
      case FileInfo::Kind::link: break;  // never followed, so a link cycle cannot make the walk loop
      case FileInfo::Kind::directory: {
        const std::size_t child = add_folder(path());
        node.items.push_back({WalkItem::Kind::folder, {}, child, std::nullopt, entry.name + '/'});
        break;
      }
      case FileInfo::Kind::regular:
        if (is_project_file_name(entry.name)) {
          ++node.projects;
          node.items.push_back({WalkItem::Kind::project, reading ? std::filesystem::path() : std::move(path()), 0,
                                std::nullopt, std::move(entry.name)});
        } else if (is_zip_file_name(entry.name)) {
          switch (fs.zip_content(path())) {
            case ZipContent::holds_project:
              ++node.projects;
              node.items.push_back({WalkItem::Kind::project, std::move(path()), 0, std::nullopt, entry.name});
              break;
            case ZipContent::unreadable:
              node.items.push_back({WalkItem::Kind::unreadable_zip, std::move(path()), 0, std::nullopt, entry.name});
              break;
            case ZipContent::no_project: break;
          }
        }
        break;
      case FileInfo::Kind::other: break;
    }
  }
  if (in_name_order) {
    // Items are large to move: their order is found first, and each is moved once.
    auto& items = node.items;
    std::vector<std::size_t> by_name(items.size());
    for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::stable_sort(by_name.begin(), by_name.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].order < items[b].order; });
    std::vector<WalkItem> sorted;
    sorted.reserve(items.size());
    for (const std::size_t i : by_name) sorted.push_back(std::move(items[i]));
    items.swap(sorted);
  }
}

// Calls `on_project(path, item)` for each project among the folder's items [first, last), with
// the project's path, which it takes over.
template <class OnProject>
void read_projects(WalkNode& node, std::size_t first, std::size_t last, OnProject& on_project) {
  for (std::size_t i = first; i < last; ++i) {
    WalkItem& item = node.items[i];
    if (item.kind != WalkItem::Kind::project) continue;
    on_project(item.path.empty() ? node.path / item.order : std::move(item.path), item);
  }
}

// A folder of more items than this has their metadata read in parts of this many, each by
// whichever worker is free: one folder of thousands of projects is read on every core.
constexpr std::size_t read_part_items = 256;

// Work for a walk's worker: the listing of a folder, or the metadata of a part of its items
// [first, last) once it is listed.
struct WalkTask {
  std::size_t node = 0;
  bool listing = true;
  std::size_t first = 0;
  std::size_t last = 0;
};

// Walks the folders on a local set of workers (the calling thread included): each folder is
// listed by whichever worker takes it, and a worker is added while there are more tasks
// waiting than workers, up to one per core. A folder's projects are read by the worker that
// listed it, or in parts by any worker when it holds many (when the walk is `reading`). Nodes
// live in a deque, so references to them stay valid while others are added.
template <class OnProject>
void walk_on_all_cores(FileSystem& fs, std::deque<WalkNode>& nodes, bool in_name_order, bool reading,
                       OnProject& on_project) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<WalkTask> waiting{WalkTask{0}};  // tasks not yet taken
  std::size_t busy = 0;                        // workers on a task
  std::size_t started = 1;                     // workers, this thread included
  bool failed = false;
  std::exception_ptr failure;
  std::vector<std::jthread> workers;

  std::function<void()> work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return failed || !waiting.empty() || busy == 0; });
      if (failed || waiting.empty()) break;  // a failure, or every folder walked
      const WalkTask task = waiting.back();
      waiting.pop_back();
      ++busy;
      WalkNode& node = nodes[task.node];
      std::vector<WalkTask> found;
      lock.unlock();
      try {
        if (!task.listing) {
          read_projects(node, task.first, task.last, on_project);
        } else {
          std::vector<WalkTask> folders;
          walk_folder(fs, node, in_name_order, reading, [&](const std::filesystem::path& path) {
            std::lock_guard guard(mutex);
            nodes.push_back(WalkNode{path, {}, true});
            folders.push_back(WalkTask{nodes.size() - 1});
            return nodes.size() - 1;
          });
          const std::size_t count = node.items.size();
          if (reading && count > read_part_items) {
            for (std::size_t first = 0; first < count; first += read_part_items) {
              found.push_back(WalkTask{task.node, false, first, std::min(count, first + read_part_items)});
            }
          } else if (reading) {
            read_projects(node, 0, count, on_project);
          }
          found.insert(found.end(), folders.begin(), folders.end());
        }
      } catch (...) {
        lock.lock();
        if (!failed) failure = std::current_exception();
        failed = true;
        --busy;
        wake.notify_all();
        break;
      }
      lock.lock();
      --busy;
      try {
        // Taken from the back, so the first part or subfolder is taken next: the walk stays
        // close to the listing order, as a walk one folder at a time would go.
        waiting.insert(waiting.end(), found.rbegin(), found.rend());
      } catch (...) {
        if (!failed) failure = std::current_exception();
        failed = true;
      }
      while (!failed && started < cores && waiting.size() > started - busy) {
        try {
          workers.emplace_back(work);
          ++started;
        } catch (...) {
          break;  // fewer workers than wished for: the ones that run do the rest
        }
      }
      // Idle workers are woken for new tasks, and all of them at the end or on a failure.
      if (failed || (busy == 0 && waiting.empty()) || found.size() > 1) {
        wake.notify_all();
      } else if (found.size() == 1) {
        wake.notify_one();
      }
    }
  };
  work();
  // Joins every worker. After a failure a worker that was still walking may have started
  // another before it saw the failure, so this goes on until none is left.
  for (;;) {
    std::vector<std::jthread> ended;
    {
      std::lock_guard lock(mutex);
      ended.swap(workers);
    }
    if (ended.empty()) break;
  }
  if (failure) std::rethrow_exception(failure);
}

// Walks `folder` as collect_project_files does; on the file system's own workers when it allows
// calls from several threads. With `candidates` given the walk reads: `on_project(path, item)`
// runs for each project once its folder is listed (a large folder's projects on several
// workers), and `candidates` receives each project's candidate slot, in the order of the
// projects; the projects' paths are then left empty in `out`.
// With `in_name_order` each folder's entries are taken in the order of their names, so that
// projects whose path texts are their names come in the order of those texts.
template <class OnProject>
bool walk_tree(FileSystem& fs, const std::filesystem::path& folder, WalkResult& out, bool in_name_order,
               OnProject&& on_project, std::vector<std::optional<Candidate>>* candidates) {
  std::deque<WalkNode> nodes;
  nodes.push_back(WalkNode{folder, {}, true, false});
  const bool reading = candidates != nullptr;
  if (fs.concurrent()) {
    walk_on_all_cores(fs, nodes, in_name_order, reading, on_project);
  } else {
    // One folder after another, depth first, on this thread.
    std::vector<std::size_t> waiting{0};
    while (!waiting.empty()) {
      WalkNode& node = nodes[waiting.back()];
      waiting.pop_back();
      std::vector<std::size_t> found;
      walk_folder(fs, node, in_name_order, reading, [&](const std::filesystem::path& path) {
        nodes.push_back(WalkNode{path, {}, true});
        found.push_back(nodes.size() - 1);
        return nodes.size() - 1;
      });
      if (reading) read_projects(node, 0, node.items.size(), on_project);
      waiting.insert(waiting.end(), found.rbegin(), found.rend());
    }
  }
  // The finds in the order of a depth-first walk: a subfolder's finds at its place in the
  // listing of its parent.
  std::size_t projects = 0;
  for (const WalkNode& node : nodes) projects += node.projects;
  out.projects.reserve(out.projects.size() + projects);
  if (candidates != nullptr) candidates->reserve(candidates->size() + projects);
  bool complete = true;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};  // node, next item
  while (!stack.empty()) {
    auto& [index, next] = stack.back();
    WalkNode& node = nodes[index];
    if (next == 0 && !node.complete) complete = false;
    if (next == node.items.size()) {
      stack.pop_back();
      continue;
    }
    WalkItem& item = node.items[next++];
    switch (item.kind) {
      case WalkItem::Kind::project:
        out.projects.push_back(std::move(item.path));
        if (candidates != nullptr) candidates->push_back(std::move(item.candidate));
        break;
      case WalkItem::Kind::unreadable_zip: out.unreadable_zips.push_back(std::move(item.path)); break;
      case WalkItem::Kind::folder: stack.emplace_back(item.child, 0); break;
    }
  }
  return complete;
}

}  // namespace

bool collect_project_files(FileSystem& fs, const std::filesystem::path& folder, WalkResult& out) {
  return walk_tree(
      fs, folder, out, false, [](std::filesystem::path&&, WalkItem&) {}, nullptr);
}

namespace {

using Entry = ProjectMap::value_type;
using Stamp = std::pair<std::uint64_t, std::uint64_t>;  // modified time, size

// Previous entries by (modified time, size), for projects that moved inside a root: one sorted
// list, entries of equal stamps in the order of the previous map. It is made at the first
// look-up (from any walk worker), since a rescan of unchanged projects never needs it.
// It points at the entries themselves, which stay where they are when moved to the new map.
// Entries moved over before it is made are not in it: each is given already in the root that
// took it, and belongs to no other root, so no look-up would have matched it.
class StampIndex {
 public:
  using Item = std::pair<Stamp, const Entry*>;

  explicit StampIndex(const ProjectMap& previous) : previous_(previous) {}

  // The previous entries of one stamp.
  std::span<const Item> of(const Stamp& stamp) {
    std::call_once(made_, [&] {
      by_stamp_.reserve(previous_.size());
      for (const auto& entry : previous_)
        by_stamp_.push_back({{entry.second.modified_at_ms, entry.second.size}, &entry});
      std::stable_sort(by_stamp_.begin(), by_stamp_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    });
    auto first = std::lower_bound(by_stamp_.begin(), by_stamp_.end(), stamp,
                                  [](const auto& entry, const Stamp& s) { return entry.first < s; });
    auto last = std::find_if(first, by_stamp_.end(), [&](const auto& entry) { return entry.first != stamp; });
    return std::span(first, last);
  }

 private:
  const ProjectMap& previous_;
  std::vector<Item> by_stamp_;
  std::once_flag made_;
};

void copy_previous_of_root(const ProjectMap& previous, ProjectMap& next, const std::string& root_id) {
  for (const auto& [key, project] : previous) {
    if (project.root_id == root_id) next.try_emplace(key, project);
  }
}

// Why the root cannot be walked, or null when it can. A root is registered in its final form;
// one that now resolves elsewhere became a link (perhaps to another root) and is not walked.
const char* unwalkable_root_message(FileSystem& fs, const std::filesystem::path& root_path) {
  auto root_info = fs.stat(root_path);
  if (!root_info || root_info->kind != FileInfo::Kind::directory) return missing_root_message;
  if (auto resolved = fs.canonical(root_path); !resolved || *resolved != root_path) {
    return resolved ? linked_root_message : missing_root_message;
  }
  return nullptr;
}

// What the walk of one root found: each project's slot (empty when its metadata could not be
// read) and the archives that could not be read.
struct RootFinds {
  WalkResult walk;
  std::vector<std::optional<Candidate>> found;
  bool complete = true;
};

// Walks the root and reads the metadata of every path found and the texts made from it. When
// the file system allows calls from several threads, the walk's workers read them as they find
// each project, and hash right after it each candidate that may be hashed by the passes of
// `RootPass`. Those take candidates and digests in their own order, so ids, order and refusals
// are the same as when hashing one by one. Only reads happen here.
RootFinds find_candidates(const LibraryStore& store, ScanEnvironment& env, const RegisteredRoot& root,
                          const std::filesystem::path& root_path, ProjectMap& previous, StampIndex& stamps) {
  RootFinds finds;
  // A candidate may be hashed when its previous entry under the same key wants a hash, or when
  // it may be matched by stamp to one of this root that does.
  auto may_be_hashed = [&](const Candidate& c) {
    if (c.previous) return wants_hash(store, (*c.previous)->second);
    const auto same = stamps.of({c.modified_at_ms, c.size});
    return std::any_of(same.begin(), same.end(), [&](const auto& entry) {
      return entry.second->second.root_id == root.id && wants_hash(store, entry.second->second);
    });
  };
  const bool parallel = env.fs.concurrent();
  // The path is released here, on the thread that made it.
  auto read_candidate = [&](std::filesystem::path&& found_path, std::optional<Candidate>& slot) {
    const std::filesystem::path path = std::move(found_path);
    auto info = env.fs.stat(path);
    if (!info) {
      if (names_a_gone_path(info.error())) slot.emplace().gone = true;
      return;
    }
    auto& c = slot.emplace(
        Candidate{path_text(path), info->mtime, modified_at_ms(info->mtime), info->size, std::nullopt, std::nullopt});
    if (auto it = previous.find(c.text); it != previous.end()) c.previous = it;
    if (parallel && may_be_hashed(c)) c.digest.emplace(read_stable_project_fingerprint(env.fs, path, *info));
  };
  if (parallel) {
    finds.complete = walk_tree(
        env.fs, root_path, finds.walk, true,
        [&](std::filesystem::path&& path, WalkItem& item) { read_candidate(std::move(path), item.candidate); },
        &finds.found);
  } else {
    finds.complete = collect_project_files(env.fs, root_path, finds.walk);
    finds.found.resize(finds.walk.projects.size());
    for (std::size_t i = 0; i < finds.walk.projects.size(); ++i)
      read_candidate(std::move(finds.walk.projects[i]), finds.found[i]);
  }
  return finds;
}

// The candidates in key order (in walk order where keys are equal); sorted by reference, since
// a candidate is large to move. The walk on all cores gives them in that order already unless a
// name is no plain UTF-8 text, and then they are sorted here. A project whose metadata could not
// be read makes the root incomplete; one that is gone by now is left out.
std::vector<Candidate*> in_key_order(RootFinds& finds) {
  std::vector<Candidate*> candidates;
  candidates.reserve(finds.found.size());
  for (auto& candidate : finds.found) {
    if (!candidate) {
      finds.complete = false;
      continue;
    }
    if (candidate->gone) continue;
    candidates.push_back(&*candidate);
  }
  auto by_key = [](const Candidate* a, const Candidate* b) { return a->text < b->text; };
  if (!std::is_sorted(candidates.begin(), candidates.end(), by_key)) {
    std::stable_sort(candidates.begin(), candidates.end(), by_key);
  }
  return candidates;
}

// Writes the entries of one root into the new map: unreadable archives first, then the
// candidates with a previous entry under their key, then the rest matched by stamp. Each
// candidate keeps an id, takes one over or gets a new one, and no id is given twice in the root.
class RootPass {
 public:
  // `expected_ids` sizes the table of given ids. With `take_over_allowed` (the root is complete
  // and the roots are disjoint) a previous entry of this root is moved over, not copied.
  RootPass(const LibraryStore& store, ScanEnvironment& env, const RegisteredRoot& root, ProjectMap& previous,
           ProjectMap& next, std::size_t expected_ids, bool take_over_allowed)
      : store_(store),
        env_(env),
        root_(root),
        previous_(previous),
        next_(next),
        given_(expected_ids),
        take_over_allowed_(take_over_allowed) {}

  // An archive that was a project but cannot be read now is most likely being written:
  // it keeps its record (id, override, analysis) until it reads consistently again.
  void keep_unreadable_zips(const std::vector<std::filesystem::path>& zips) {
    for (const auto& path : zips) {
      const auto key = normalize_project_key(path);
      auto it = previous_.find(key);
      if (it != previous_.end() && it->second.root_id == root_.id && !given_.contains(it->second.id)) {
        given_.insert(it->second.id);
        next_.insert_or_assign(key, it->second);
      }
    }
  }

  // Puts the candidates found under the key of a previous entry, which keeps its id unless the
  // id is given already; returns the others, in their order.
  std::vector<Candidate*> match_by_key(const std::vector<Candidate*>& candidates) {
    std::vector<Candidate*> unmatched;
    for (Candidate* candidate : candidates) {
      Candidate& c = *candidate;
      if (!c.previous) {
        unmatched.push_back(&c);
        continue;
      }
      const Entry& p = **c.previous;
      std::optional<Content> hashed;
      if (wants_hash(store_, p.second)) {
        hashed = hash(c);
        if (!hashed) {
          keep_unhashed(c, p);
          continue;
        }
      }
      auto content = [&] { return hashed ? std::move(*hashed) : Content{change_stamp(c.size, c.mtime), std::nullopt}; };
      // One look-up marks the id as given, or finds it given already.
      if (!given_.insert(p.second.id)) {
        put(c, new_id(), content());
      } else if (take_over_allowed_ && p.second.root_id == root_.id) {
        take_over(c, *c.previous, std::move(hashed));
      } else {
        put(c, p.second.id, content());
      }
    }
    return unmatched;
  }

  // Puts the candidates with no previous entry under their key: one that matches exactly one
  // previous entry of this root by stamp (and by content, where that entry has a digest) moved
  // there and keeps its id; any other is new.
  void match_by_stamp(const std::vector<Candidate*>& unmatched, StampIndex& stamps) {
    for (Candidate* c : unmatched) {
      std::vector<const Entry*> matches;
      for (const auto& [stamp, m] : stamps.of({c->modified_at_ms, c->size})) {
        if (m->second.root_id == root_.id && !given_.contains(m->second.id)) matches.push_back(m);
      }
      if (matches.size() != 1) {
        put(*c, new_id(), {change_stamp(c->size, c->mtime), std::nullopt});
        continue;
      }
      const KnownProject& m = matches.front()->second;
      if (!wants_hash(store_, m)) {
        put(*c, m.id, {change_stamp(c->size, c->mtime), std::nullopt});
        continue;
      }
      auto hashed = hash(*c);
      if (!hashed) {
        keep_unhashed(*c, *matches.front());
        continue;
      }
      if (!m.content_sha256 || *m.content_sha256 == *hashed->sha256) {
        put(*c, m.id, std::move(*hashed));
      } else {
        put(*c, new_id(), {change_stamp(c->size, c->mtime), std::nullopt});
      }
    }
  }

 private:
  const std::string& new_id() { return minted_.emplace_back(env_.new_project_id()); }

  // Each candidate is put once, last: its path text moves into the record. Candidates come
  // in key order, so the end of the map is the usual place of the next key.
  void put(Candidate& c, const std::string& id, Content content) {
    given_.insert(id);
    std::string key = c.text;
    next_.insert_or_assign(next_.end(), std::move(key),
                           KnownProject{id, root_.id, std::move(c.text), c.modified_at_ms, c.size,
                                        std::move(content.fingerprint), std::move(content.sha256)});
  }

  // The previous entry under the candidate's key keeps its id: when it belongs to this root and
  // no other root can read it, its record itself moves to the new map and is updated there, as
  // `put` would have written it. `hashed` is the content when it was hashed; the change stamp
  // is written otherwise.
  void take_over(Candidate& c, ProjectMap::iterator at, std::optional<Content> hashed) {
    auto node = previous_.extract(at);
    KnownProject& record = node.mapped();
    if (record.path != c.text) record.path = std::move(c.text);
    record.modified_at_ms = c.modified_at_ms;
    record.size = c.size;
    if (hashed) {
      record.fingerprint = std::move(hashed->fingerprint);
      record.content_sha256 = std::move(hashed->sha256);
    } else {
      assign_change_stamp(record.fingerprint, c.size, c.mtime);
      record.content_sha256.reset();
    }
    // The id was marked as given from this record, which keeps its place in memory.
    auto placed = next_.insert(next_.end(), std::move(node));
    if (node) {  // a record under the key already: replaced, and its id marked from its new place
      const char* marked = node.mapped().id.data();
      placed->second = std::move(node.mapped());
      given_.repoint(marked, placed->second.id);
    }
  }

  // The candidate's content, from the digest read ahead when there is one.
  std::optional<Content> hash(Candidate& c) {
    auto digest = c.digest ? std::move(*c.digest) : read_stable_project_fingerprint(env_.fs, path_from_text(c.text));
    c.digest.reset();
    if (!digest) return std::nullopt;
    return Content{"sha256:" + digest->sha256, digest->sha256};
  }

  // A file that could not be hashed consistently (being saved, most likely) keeps its
  // previous record, id, override and analysis, until it reads consistently again; the rest
  // of the root is listed as usual. A file that is gone by now is simply gone.
  void keep_unhashed(const Candidate& c, const Entry& p) {
    if (auto now = env_.fs.stat(path_from_text(c.text)); !now && names_a_gone_path(now.error())) return;
    if (given_.contains(p.second.id)) return;
    given_.insert(p.second.id);
    next_.insert_or_assign(p.first, p.second);
  }

  const LibraryStore& store_;
  ScanEnvironment& env_;
  const RegisteredRoot& root_;
  ProjectMap& previous_;
  ProjectMap& next_;
  // The ids given so far. Each names a string that outlives the root's pass: the id of a
  // previous entry, or a new id kept in `minted_`.
  IdSet given_;
  std::deque<std::string> minted_;
  const bool take_over_allowed_;
};

// Overrides and analyses of projects that are gone, or whose analysis no longer applies, are
// dropped; the index of ids is only made when there is something to look up.
void drop_stale_project_data(LibraryStore& store, const ProjectMap& next) {
  std::unordered_map<std::string_view, const KnownProject*> by_id;
  if (!store.manual_audio_overrides.empty() || !store.analysis_cache.empty()) {
    by_id.reserve(next.size());
    for (const auto& [key, project] : next) by_id.emplace(project.id, &project);
  }

  std::erase_if(store.manual_audio_overrides, [&](const auto& kv) { return !by_id.contains(kv.first); });
  std::erase_if(store.analysis_cache, [&](const auto& kv) {
    auto it = by_id.find(kv.first);
    return it == by_id.end() || kv.second.fingerprint != it->second->fingerprint ||
           kv.second.analysis_revision != current_analysis_revision;
  });
}

}  // namespace

ScanResult scan_store(LibraryStore& store, ScanEnvironment& env) {
  // The scan replaces the map as a whole. The old one is only read, except that an entry found
  // again under its key in a completely scanned root is moved over to the new map and updated
  // there (see `RootPass::take_over`): a library of unchanged projects is rescanned without
  // making or freeing a record.
  ProjectMap previous = std::move(store.known_projects);
  store.known_projects.clear();
  ProjectMap next;
  ScanResult result;
  const bool disjoint_roots = roots_are_disjoint(store.roots);
  StampIndex stamps(previous);

  for (const auto& root : store.roots) {
    const std::filesystem::path root_path = path_from_text(root.path);
    if (const char* problem = unwalkable_root_message(env.fs, root_path)) {
      result.roots.push_back({root.id, root.path, false, problem});
      copy_previous_of_root(previous, next, root.id);
      continue;
    }
    RootFinds finds = find_candidates(store, env, root, root_path, previous, stamps);
    const std::vector<Candidate*> candidates = in_key_order(finds);
    RootPass pass(store, env, root, previous, next, candidates.size() + finds.walk.unreadable_zips.size(),
                  finds.complete && disjoint_roots);
    pass.keep_unreadable_zips(finds.walk.unreadable_zips);
    pass.match_by_stamp(pass.match_by_key(candidates), stamps);

    if (finds.complete) {
      result.complete_roots.insert(root.id);
      result.roots.push_back({root.id, root.path, true, std::nullopt});
    } else {
      std::erase_if(next, [&](const auto& kv) { return kv.second.root_id == root.id; });
      copy_previous_of_root(previous, next, root.id);
      result.roots.push_back({root.id, root.path, false, partial_root_message});
    }
  }

  drop_stale_project_data(store, next);
  store.known_projects = std::move(next);
  return result;
}

namespace {

// The project's path below its root, as shown. A path found by the walk is the root's text, a
// slash and names joined by single slashes: that is cut from the text itself, since the
// encoding keeps every slash as it is. Any other form goes through the path's components.
std::string relative_display_text(const std::string& path, const std::string& root) {
  if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/' && !root.ends_with('/')) {
    const std::string_view rest = std::string_view(path).substr(root.size() + 1);
    if (!rest.ends_with('/') && rest.find("//") == std::string_view::npos) return display_text(rest);
  }
  return display_text(relative_path_text(path_from_text(path), path_from_text(root)));
}

// Fills a new entry for the project.
void fill_entry(LibraryProjectEntry& e, const LibraryStore& store, const KnownProject& project) {
  e.id = project.id;
  e.path = project.path;
  // The path stays lossless, for the commands that are given it back; the names on screen
  // show bytes that are not UTF-8 as U+FFFD.
  const auto name = file_name_of(project.path);
  e.display_name = name.empty() ? "Untitled project" : display_text(file_stem(name));
  const auto root = std::find_if(store.roots.begin(), store.roots.end(),
                                 [&](const RegisteredRoot& r) { return r.id == project.root_id; });
  e.relative_path =
      root == store.roots.end() ? display_text(project.path) : relative_display_text(project.path, root->path);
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
}

}  // namespace

LibraryProjectEntry make_entry(const LibraryStore& store, const KnownProject& project) {
  LibraryProjectEntry e;
  fill_entry(e, store, project);
  return e;
}

LibraryView build_view(const LibraryStore& store, const ScanResult& scan, const RootNotes& notes) {
  LibraryView view;
  view.roots = scan.roots;
  for (auto& status : view.roots) {
    if (auto it = notes.find(status.id); it != notes.end() && status.available) status.message = it->second;
  }
  // Ordered first and made in that order, each in its place: an entry is large to move.
  std::vector<const KnownProject*> listed;
  listed.reserve(store.known_projects.size());
  for (const auto& [key, project] : store.known_projects) {
    if (scan.complete_roots.contains(project.root_id)) listed.push_back(&project);
  }
  std::sort(listed.begin(), listed.end(), [](const KnownProject* a, const KnownProject* b) {
    if (a->modified_at_ms != b->modified_at_ms) return a->modified_at_ms > b->modified_at_ms;
    return a->path < b->path;
  });
  view.projects.resize(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) fill_entry(view.projects[i], store, *listed[i]);
  return view;
}

}  // namespace brisel::project_library
