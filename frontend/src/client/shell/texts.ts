// The page's text tables. English is complete; Korean overrides the keys it translates and
// falls back to English for the rest (product and view names that stay in English).

import { handoffEnglish, handoffKorean } from "../handoff/texts";
import { libraryEnglish, libraryKorean } from "../library/texts";
import { peopleEnglish, peopleKorean } from "../people/texts";
import { doctorEnglish, doctorKorean } from "../doctor/texts";
import { capabilityEnglish, capabilityKorean } from "../capability/texts";
import { nodeEnglish, nodeKorean } from "../node/texts";

export type Locale = "en" | "ko";
export type TextParams = Record<string, string | number>;

export const english: Record<string, string> = {
  "common.loading": "Loading",
  "common.working": "Working",
  "common.unavailable": "Unavailable",
  "common.unknown": "Unknown",
  "common.never": "Never",
  "common.available": "Available",
  "common.change": "Change",
  "common.reset": "Reset",
  "common.remove": "Remove",
  "common.refresh": "Refresh",
  "common.retry": "Retry",
  "common.close": "Close",
  "common.skip": "Skip setup",
  "common.next": "Continue",
  "common.back": "Back",

  "shell.navigationHistory": "Navigation history",
  "shell.goBack": "Go back",
  "shell.goForward": "Go forward",
  "shell.windowControls": "Window controls",
  "shell.minimize": "Minimize",
  "shell.maximize": "Maximize",
  "shell.restore": "Restore",
  "shell.close": "Close",
  "shell.navigation": "Brisel navigation",
  "shell.workspace": "Workspace",
  "shell.library": "Project Library",
  "shell.libraryHint": "Browse FLP & ZIP sources",
  "shell.doctor": "Project Doctor",
  "shell.doctorHint": "Inspect FLP & ZIP sources",
  "shell.people": "People",
  "shell.peopleHint": "Requests & collaborators",
  "shell.handoff": "Quick Handoff",
  "shell.handoffHint": "Temporary access code",
  "shell.capability": "Device Capability",
  "shell.capabilityHint": "Capture & publish",
  "shell.executionNode": "Render Node",
  "shell.executionNodeHint": "Approve remote renders",
  "shell.collaborators": "Collaborators",
  "shell.openPeople": "Open People",
  "shell.acceptedCollaborators": "Accepted collaborators",
  "shell.noCollaborators": "No accepted collaborators",
  "shell.presenceUnavailable": "Presence unavailable",
  "shell.localFirst": "Local-first",
  "shell.notSignedIn": "Not signed in",
  "shell.manageAccount": "Manage account",
  "shell.accountAndSettings": "Account & settings",
  "shell.accountMenu": "Account menu",
  "shell.account": "Account",
  "shell.settings": "Settings",
  "shell.signIn": "Sign in",
  "shell.signOut": "Sign out",
  "shell.resizeSidebar": "Resize sidebar",

  "onboarding.welcomeEyebrow": "First-run setup",
  "onboarding.welcomeTitle": "Welcome to Brisel",
  "onboarding.welcomeBody": "Brisel keeps your FL Studio projects ready to open on another machine. A few short steps get this computer ready.",
  "onboarding.libraryEyebrow": "Step 2 of 5",
  "onboarding.libraryTitle": "Add your project folder",
  "onboarding.libraryBody": "Add a project folder explicitly. Brisel will not scan your home folder or drives automatically.",
  "onboarding.addRoot": "Choose project folder",
  "onboarding.rootAdded": "Project folder added",
  "onboarding.capabilityEyebrow": "Step 3 of 5",
  "onboarding.capabilityTitle": "Check this computer",
  "onboarding.capabilityBody": "Brisel reads FL Studio and VST2/VST3 plugin metadata so that others know what this computer can open.",
  "onboarding.scan": "Check again",
  "onboarding.scanComplete": "This computer was checked",
  "onboarding.accountEyebrow": "Step 4 of 5",
  "onboarding.accountTitle": "Connect your account",
  "onboarding.accountBody": "Google sign-in is optional. It is needed only for People and Handoff collaboration.",
  "onboarding.signInGoogle": "Sign in with Google",
  "onboarding.signedIn": "Signed in",
  "onboarding.readyEyebrow": "Step 5 of 5",
  "onboarding.readyTitle": "You are ready",
  "onboarding.readyBody": "Open the Project Library to browse your projects. You can change every choice later in Settings.",
  "onboarding.openLibrary": "Open Project Library",
  "onboarding.error": "Setup action could not be completed. You can retry or continue later.",

  "settings.eyebrow": "Local application",
  "settings.title": "Settings",
  "settings.hero": "Appearance and file locations stay on this device and never contain account secrets.",
  "settings.theme": "Theme",
  "settings.appearance": "Appearance",
  "settings.resetSystem": "Reset to System",
  "settings.colorMode": "Color mode",
  "settings.system": "System",
  "settings.light": "Light",
  "settings.dark": "Dark",
  "settings.followWindows": "Follow the system and update when it changes",
  "settings.warmPalette": "Use the warm {appearance} palette",
  "settings.language": "Language",
  "settings.languageHint": "System follows the desktop's language; unsupported languages fall back to English.",
  "settings.english": "English",
  "settings.korean": "한국어",
  "settings.interfaceScale": "Interface scale",
  "settings.interfaceScaleHint": "Applies one native WebView scale to every screen.",
  "settings.sidebarWidth": "Sidebar width",
  "settings.sidebarHint": "{width}px logical width · drag the separator or use arrow keys.",
  "settings.resetWidth": "Reset width",
  "settings.resetScale": "Reset interface scale",
  "settings.windowsIntegration": "Desktop integration",
  "settings.startupBackground": "Startup & Background",
  "settings.startupNote": "Manual launches always open a visible window. Background mode applies only to a {code} launch.",
  "settings.startAtLogin": "Start Brisel when you log in",
  "settings.startAtLoginHint": "Registers Brisel Launcher --startup so updates are checked before the client starts.",
  "settings.startInBackground": "Start in the background when started at login",
  "settings.startInBackgroundHint": "Ignored for normal manual launches.",
  "settings.noTrayStart": "This desktop shows no tray icons, so a start at login opens the window.",
  "settings.closeToTray": "Keep Brisel running in the system tray when I close the window",
  "settings.closeToTrayHint": "Use Quit in the tray menu to stop Brisel completely.",
  "settings.noTrayClose": "This desktop shows no tray icons, so closing the window quits Brisel.",
  "settings.autostartNote": "Autostart target: {target} · Registration: {state}",
  "settings.registrationActive": "active",
  "settings.registrationInactive": "not active",
  "settings.projectLibrary": "Project Library",
  "settings.authoritativeRoots": "Authoritative roots",
  "settings.rootsHint": "These roots remain the source of truth for project discovery.",
  "settings.addRoot": "Add root",
  "settings.noRoots": "No Project Library roots are registered.",
  "settings.capabilityInventory": "Local capability inventory",
  "settings.flAndPlugins": "FL Studio & plugins",
  "settings.pluginScanHint":
    "Brisel checks lightweight VST2/VST3 file metadata only when status or a snapshot is requested. It does not host plugins or keep a watcher in the background.",
  "settings.pluginFolders": "Plugin folders",
  "settings.pluginFoldersPrivacy":
    "Folder paths stay on this device. Each folder is checked for VST2 and VST3 plugins; published capability remains path-free.",
  "settings.addPluginFolder": "Add plugin folder",
  "settings.noPluginFolders": "No custom plugin folders saved.",
  "settings.pluginFoldersSaved": "Plugin folder added and capability inventory refreshed.",
  "settings.addFolder": "Add folder",
  "settings.scanNow": "Scan now",
  "settings.scanned": "FL Studio and VST2/VST3 metadata were scanned.",
  "settings.status": "Status",
  "settings.lastScanned": "Last scanned",
  "settings.flInstalls": "FL Studio installs",
  "settings.upToDate": "Up to date",
  "settings.changesDetected": "Changes detected — scan recommended",
  "settings.scanRequired": "Scan required",
  "settings.fileLocations": "File locations",
  "settings.futureDestinations": "Future destinations",
  "settings.askEachTime": "Ask each time",
  "settings.safeDiagnostics": "Safe diagnostics",
  "settings.application": "Application",
  "settings.version": "Version",
  "settings.environment": "Environment",
  "settings.updateChannel": "Update channel",
  "settings.serverOrigin": "Server origin",
  "settings.checkUpdates": "Check for updates",
  "settings.resetWindow": "Reset window state",
  "settings.exportDiagnostics": "Export diagnostics",
  "settings.exportedDiagnostics": "Safe diagnostics were exported.",
  "settings.directorySaved": "The future destination was saved. Existing files were not moved.",
  "settings.launcherChecking": "Brisel Launcher is checking the configured signed channel.",
  "settings.windowReset": "Window size and position were reset.",
  "settings.diagnosticsHint": "Exports product metadata and counts only—never project, account, Handoff, or credential data.",
  "settings.settingFailed": "The setting could not be changed.",
  ...libraryEnglish,
  ...peopleEnglish,
  ...handoffEnglish,
  ...doctorEnglish,
  ...capabilityEnglish,
  ...nodeEnglish,
};

const koreanOverrides: Record<string, string> = {
  "common.loading": "불러오는 중",
  "common.working": "처리 중",
  "common.unavailable": "사용할 수 없음",
  "common.unknown": "알 수 없음",
  "common.never": "기록 없음",
  "common.available": "사용 가능",
  "common.change": "변경",
  "common.reset": "초기화",
  "common.remove": "제거",
  "common.refresh": "새로 고침",
  "common.retry": "다시 시도",
  "common.close": "닫기",
  "common.skip": "설정 건너뛰기",
  "common.next": "계속",
  "common.back": "이전",

  "shell.navigationHistory": "탐색 기록",
  "shell.goBack": "뒤로 가기",
  "shell.goForward": "앞으로 가기",
  "shell.windowControls": "창 조절",
  "shell.minimize": "최소화",
  "shell.maximize": "최대화",
  "shell.restore": "이전 크기로",
  "shell.close": "닫기",
  "shell.navigation": "Brisel 탐색",
  "shell.workspace": "작업 공간",
  "shell.libraryHint": "FLP·ZIP 소스 둘러보기",
  "shell.doctorHint": "FLP·ZIP 소스 점검",
  "shell.peopleHint": "요청 및 협업자",
  "shell.handoffHint": "임시 접근 코드",
  "shell.capabilityHint": "캡처 및 게시",
  "shell.executionNode": "렌더 노드",
  "shell.executionNodeHint": "원격 렌더 승인",
  "shell.collaborators": "협업자",
  "shell.openPeople": "People 열기",
  "shell.acceptedCollaborators": "수락한 협업자",
  "shell.noCollaborators": "수락한 협업자가 없습니다",
  "shell.presenceUnavailable": "접속 상태를 알 수 없음",
  "shell.localFirst": "로컬 우선",
  "shell.notSignedIn": "로그인하지 않음",
  "shell.manageAccount": "계정 관리",
  "shell.accountAndSettings": "계정 및 설정",
  "shell.accountMenu": "계정 메뉴",
  "shell.account": "계정",
  "shell.settings": "설정",
  "shell.signIn": "로그인",
  "shell.signOut": "로그아웃",
  "shell.resizeSidebar": "사이드바 너비 조절",

  "onboarding.welcomeEyebrow": "처음 설정",
  "onboarding.welcomeTitle": "Brisel에 오신 것을 환영합니다",
  "onboarding.welcomeBody": "Brisel은 FL Studio 프로젝트를 다른 컴퓨터에서도 바로 열 수 있게 준비해 둡니다. 몇 단계만 거치면 이 컴퓨터의 준비가 끝납니다.",
  "onboarding.libraryTitle": "프로젝트 폴더 추가",
  "onboarding.libraryBody": "프로젝트 폴더를 직접 추가해 주세요. Brisel은 홈 폴더나 드라이브를 자동으로 검색하지 않습니다.",
  "onboarding.addRoot": "프로젝트 폴더 선택",
  "onboarding.rootAdded": "프로젝트 폴더를 추가했습니다",
  "onboarding.capabilityTitle": "이 컴퓨터 확인",
  "onboarding.capabilityBody": "Brisel이 FL Studio와 VST2/VST3 플러그인 정보를 읽어, 이 컴퓨터에서 어떤 프로젝트를 열 수 있는지 협업자에게 알려 줍니다.",
  "onboarding.scan": "다시 확인",
  "onboarding.scanComplete": "이 컴퓨터를 확인했습니다",
  "onboarding.accountTitle": "계정 연결",
  "onboarding.accountBody": "Google 로그인은 선택 사항입니다. People과 Handoff 협업을 쓸 때만 필요합니다.",
  "onboarding.signInGoogle": "Google로 로그인",
  "onboarding.signedIn": "로그인했습니다",
  "onboarding.readyTitle": "준비가 끝났습니다",
  "onboarding.readyBody": "Project Library를 열어 프로젝트를 둘러보세요. 모든 선택은 나중에 설정에서 바꿀 수 있습니다.",
  "onboarding.openLibrary": "Project Library 열기",
  "onboarding.error": "설정 작업을 마치지 못했습니다. 다시 시도하거나 나중에 계속할 수 있습니다.",

  "settings.eyebrow": "로컬 애플리케이션",
  "settings.title": "설정",
  "settings.hero": "화면 설정과 파일 위치는 이 기기에만 저장되며 계정 비밀 정보는 담기지 않습니다.",
  "settings.theme": "테마",
  "settings.appearance": "화면 모드",
  "settings.resetSystem": "시스템 설정으로 되돌리기",
  "settings.colorMode": "색상 모드",
  "settings.system": "시스템",
  "settings.light": "라이트",
  "settings.dark": "다크",
  "settings.followWindows": "시스템 설정을 따르고 바뀌면 함께 바꿉니다",
  "settings.warmPalette": "따뜻한 {appearance} 팔레트를 사용합니다",
  "settings.language": "언어",
  "settings.languageHint": "시스템을 고르면 데스크톱 언어를 따르며, 지원하지 않는 언어는 영어로 표시됩니다.",
  "settings.interfaceScale": "화면 배율",
  "settings.interfaceScaleHint": "모든 화면에 같은 WebView 배율을 적용합니다.",
  "settings.sidebarWidth": "사이드바 너비",
  "settings.sidebarHint": "논리 너비 {width}px · 구분선을 끌거나 화살표 키를 사용하세요.",
  "settings.resetWidth": "너비 초기화",
  "settings.resetScale": "화면 배율 초기화",
  "settings.windowsIntegration": "데스크톱 연동",
  "settings.startupBackground": "시작 및 백그라운드",
  "settings.startupNote": "직접 실행하면 항상 창이 열립니다. 백그라운드 모드는 {code} 실행에만 적용됩니다.",
  "settings.startAtLogin": "로그인할 때 Brisel 시작",
  "settings.startAtLoginHint": "Brisel Launcher --startup을 등록해 클라이언트가 시작되기 전에 업데이트를 확인합니다.",
  "settings.startInBackground": "로그인 시작 때는 백그라운드에서 시작",
  "settings.startInBackgroundHint": "직접 실행할 때는 적용되지 않습니다.",
  "settings.noTrayStart": "이 데스크톱에는 트레이 아이콘이 표시되지 않아 로그인 시작 때도 창이 열립니다.",
  "settings.closeToTray": "창을 닫아도 시스템 트레이에서 Brisel 계속 실행",
  "settings.closeToTrayHint": "Brisel을 완전히 끝내려면 트레이 메뉴의 끝내기를 사용하세요.",
  "settings.noTrayClose": "이 데스크톱에는 트레이 아이콘이 표시되지 않아 창을 닫으면 Brisel이 끝납니다.",
  "settings.autostartNote": "자동 시작 대상: {target} · 등록: {state}",
  "settings.registrationActive": "활성",
  "settings.registrationInactive": "비활성",
  "settings.authoritativeRoots": "기준 루트 폴더",
  "settings.rootsHint": "프로젝트를 찾을 때는 항상 이 루트 폴더를 기준으로 합니다.",
  "settings.addRoot": "루트 추가",
  "settings.noRoots": "등록된 Project Library 루트가 없습니다.",
  "settings.capabilityInventory": "로컬 환경 정보",
  "settings.flAndPlugins": "FL Studio 및 플러그인",
  "settings.pluginScanHint":
    "Brisel은 상태나 스냅숏을 요청할 때만 VST2/VST3 파일의 간단한 메타데이터를 확인합니다. 플러그인을 실행하지 않으며 백그라운드에서 감시하지도 않습니다.",
  "settings.pluginFolders": "플러그인 폴더",
  "settings.pluginFoldersPrivacy":
    "폴더 경로는 이 기기에만 남습니다. 각 폴더에서 VST2와 VST3 플러그인을 확인하며, 게시되는 환경 정보에는 경로가 들어가지 않습니다.",
  "settings.addPluginFolder": "플러그인 폴더 추가",
  "settings.noPluginFolders": "저장된 사용자 플러그인 폴더가 없습니다.",
  "settings.pluginFoldersSaved": "플러그인 폴더를 추가하고 환경 정보를 새로 고쳤습니다.",
  "settings.addFolder": "폴더 추가",
  "settings.scanNow": "지금 검사",
  "settings.scanned": "FL Studio와 VST2/VST3 메타데이터를 검사했습니다.",
  "settings.status": "상태",
  "settings.lastScanned": "마지막 검사",
  "settings.flInstalls": "FL Studio 설치 수",
  "settings.upToDate": "최신 상태",
  "settings.changesDetected": "변경 사항 있음 — 검사를 권장합니다",
  "settings.scanRequired": "검사 필요",
  "settings.fileLocations": "파일 위치",
  "settings.futureDestinations": "앞으로 사용할 저장 위치",
  "settings.askEachTime": "매번 묻기",
  "settings.safeDiagnostics": "안전한 진단 정보",
  "settings.application": "애플리케이션",
  "settings.version": "버전",
  "settings.environment": "환경",
  "settings.updateChannel": "업데이트 채널",
  "settings.serverOrigin": "서버 주소",
  "settings.checkUpdates": "업데이트 확인",
  "settings.resetWindow": "창 상태 초기화",
  "settings.exportDiagnostics": "진단 정보 내보내기",
  "settings.exportedDiagnostics": "안전한 진단 정보를 내보냈습니다.",
  "settings.directorySaved": "앞으로 사용할 저장 위치를 저장했습니다. 기존 파일은 옮기지 않았습니다.",
  "settings.launcherChecking": "Brisel Launcher가 설정된 서명 채널에서 업데이트를 확인하고 있습니다.",
  "settings.windowReset": "창 크기와 위치를 초기화했습니다.",
  "settings.diagnosticsHint": "제품 정보와 개수만 내보내며, 프로젝트·계정·Handoff·자격 증명 정보는 절대 포함하지 않습니다.",
  "settings.settingFailed": "설정을 바꾸지 못했습니다.",
};

export const korean: Record<string, string> = {
  ...english,
  ...koreanOverrides,
  ...libraryKorean,
  ...peopleKorean,
  ...handoffKorean,
  ...doctorKorean,
  ...capabilityKorean,
  ...nodeKorean,
};

// Fixed texts outside the tables that have a Korean counterpart.
export const inline: Record<string, { en: string; ko: string }> = {
  backgroundTasks: { en: "Background tasks", ko: "백그라운드 작업" },
  running: { en: "running", ko: "실행 중" },
  unread: { en: "unread", ko: "읽지 않음" },
  allCaughtUp: { en: "All caught up", ko: "모두 확인했습니다" },
  taskRunning: { en: "Running", ko: "실행 중" },
  taskCompleted: { en: "Completed · Open result", ko: "완료 · 결과 열기" },
  taskFailed: { en: "Failed · Open recovery", ko: "실패 · 복구 열기" },
  dismiss: { en: "Dismiss", ko: "닫기" },
  libraryNoFolders: { en: "Add a project folder to see its projects.", ko: "프로젝트 폴더를 추가하면 그 안의 프로젝트가 보입니다." },
  handoffsWaiting: { en: "{n} Handoffs wait to be received", ko: "받을 Handoff {n}개가 기다리고 있습니다" },
  handoffWaiting: { en: "1 Handoff waits to be received", ko: "받을 Handoff 1개가 기다리고 있습니다" },
  renderRequestsWaiting: { en: "{n} render requests wait for your approval", ko: "렌더 요청 {n}건이 승인을 기다립니다" },
  renderRequestWaiting: { en: "1 render request waits for your approval", ko: "렌더 요청 1건이 승인을 기다립니다" },
  viewFailed: {
    en: "This view stopped because of a reply it could not read. The rest of Brisel goes on.",
    ko: "읽을 수 없는 응답 때문에 이 화면이 멈췄습니다. Brisel의 나머지 기능은 계속 동작합니다.",
  },
  "stage.checking": { en: "Checking source and recipient", ko: "소스와 받는 사람 확인 중" },
  "stage.rendering": { en: "Rendering", ko: "렌더링 중" },
  "stage.packaging": { en: "Preparing package", ko: "패키지 준비 중" },
  "stage.sending": { en: "Encrypting and sending", ko: "암호화해서 보내는 중" },
  "stage.verifying-source": { en: "Verifying source", ko: "소스 확인 중" },
  "stage.inspecting-source": { en: "Inspecting project source", ko: "프로젝트 소스 살펴보는 중" },
  "stage.checking-cache": { en: "Checking saved analysis", ko: "저장된 분석 확인 중" },
  "stage.analyzing": { en: "Analyzing project", ko: "프로젝트 분석 중" },
  handoffRunning: {
    en: "A Handoff is still running. Open its progress before starting another.",
    ko: "진행 중인 Handoff가 있습니다. 새로 시작하기 전에 진행 상황을 열어 확인하세요.",
  },
};

export function inlineText(locale: Locale, key: keyof typeof inline | string): string {
  const entry = inline[key];
  return entry ? entry[locale] : key;
}

/** The text of a key in the locale (English when the locale lacks it, the key itself when no
 * table has it), with each {name} replaced by the parameter of that name when the parameters
 * hold it as an own property. */
export function lookup(locale: Locale, key: string, params?: TextParams): string {
  const table = locale === "ko" ? korean : english;
  const text = table[key] ?? english[key] ?? key;
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => (Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole));
}

/** "korean" or "english" as chosen; "system" is Korean when any preferred language starts with "ko". */
export function resolveLocale(preference: string, languages: readonly string[]): Locale {
  if (preference === "korean") return "ko";
  if (preference === "english") return "en";
  return languages.some((language) => language.toLowerCase().startsWith("ko")) ? "ko" : "en";
}

/** The locale's medium date and short time; `common.unknown` for an absent or unreadable time. */
export function formatDate(locale: Locale, value: unknown): string {
  const absent = value === null || value === undefined || value === "" || (typeof value !== "string" && typeof value !== "number" && !(value instanceof Date));
  const date = absent ? new Date(Number.NaN) : value instanceof Date ? value : new Date(value as string | number);
  if (Number.isNaN(date.getTime())) return lookup(locale, "common.unknown");
  return new Intl.DateTimeFormat(locale === "ko" ? "ko-KR" : "en-US", { dateStyle: "medium", timeStyle: "short" }).format(date);
}

/** A number and a word: Korean never inflects; English uses the plural unless the number is 1. */
export function formatCount(locale: Locale, n: number, singular: string, plural = `${singular}s`): string {
  const number = new Intl.NumberFormat(locale === "ko" ? "ko-KR" : "en-US").format(n);
  if (locale === "ko") return `${number} ${singular}`;
  return `${number} ${n === 1 ? singular : plural}`;
}

/**
 * A path or message from the program as it is shown (and copied): Windows extended-length
 * prefixes removed, and the bytes of a name that are not UTF-8, which the program's paths carry
 * as the characters U+10FF80 to U+10FFFF so that they can be handed back unchanged, as U+FFFD.
 * Paths handed back to the program are the program's own texts, never this one.
 */
export function stripExtendedPrefix(text: string): string {
  return text
    .replace(/\\\\\?\\UNC\\/g, "\\\\")
    .replace(/\\\\\?\\(?=[A-Za-z]:)/g, "")
    .replace(/[\u{10FF80}-\u{10FFFF}]/gu, "\uFFFD");
}
