/*
 * Holds two constant JSON arrays and hands each out as a view of the whole text. Nothing is parsed
 * or checked here: a stray comma inside a literal still compiles and shows up only when a caller
 * parses it. The two arrays differ in shape, since Graph entries describe sets of API paths while
 * Google entries point at a service description, so code that reads one can't read the other
 * unchanged. The functions keep no mutable state and can be called in any order and from any
 * thread.
 */
#include "app/connectors/catalogues.h"

namespace qv::connectors {

// The built-in catalogues, one JSON array each, parsed where a check needs them.
std::string_view graph_workload_catalogue() {
  // The named delimiter is needed: entries such as
  // "/users(userPrincipalName='{userPrincipalName}')" contain a closing parenthesis followed by a
  // quote, which would end a plain raw string in the middle of the array. Entries overlap on
  // purpose of lookup by path: "/me/messages" is listed under mail and also lies below the "/me"
  // prefix of me-surface, and the Excel workbook paths lie below the drive paths of files. One
  // path can therefore belong to several entries, and the first match in array order isn't the
  // narrowest, because me-surface comes before mail.
  static constexpr std::string_view kText =
R"catalogue([
 {
  "id": "profile",
  "name": "Profile",
  "summary": "Signed-in user profile and photo.",
  "audience": "productivity",
  "scopes": [
   "User.Read"
  ],
  "exactPaths": [
   "/me",
   "/me/photo",
   "/me/photo/$value"
  ],
  "pathPrefixes": [],
  "tagPrefixes": []
 },
 {
  "id": "me-surface",
  "name": "My Graph Operations",
  "summary": "All operation groups rooted under /me.",
  "audience": "productivity",
  "scopes": [
   "User.Read"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me"
  ],
  "tagPrefixes": []
 },
 {
  "id": "mail",
  "name": "Outlook Mail",
  "summary": "Messages, folders, attachments, settings, and send mail.",
  "audience": "productivity",
  "scopes": [
   "Mail.ReadWrite",
   "Mail.Send",
   "MailboxSettings.ReadWrite"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/messages",
   "/me/mailFolders",
   "/me/sendMail",
   "/me/getMailTips",
   "/me/inferenceClassification",
   "/me/mailboxSettings",
   "/me/outlook",
   "/users/{user-id}/messages",
   "/users/{user-id}/mailFolders",
   "/users/{user-id}/sendMail",
   "/users/{user-id}/outlook"
  ],
  "tagPrefixes": []
 },
 {
  "id": "calendar",
  "name": "Outlook Calendar",
  "summary": "Calendars, events, and scheduling.",
  "audience": "productivity",
  "scopes": [
   "Calendars.ReadWrite"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/calendar",
   "/me/calendars",
   "/me/calendarGroups",
   "/me/calendarView",
   "/me/events",
   "/me/findMeetingTimes",
   "/me/reminderView",
   "/users/{user-id}/calendar",
   "/users/{user-id}/calendars",
   "/users/{user-id}/calendarGroups",
   "/users/{user-id}/calendarView",
   "/users/{user-id}/events",
   "/users/{user-id}/findMeetingTimes",
   "/users/{user-id}/reminderView"
  ],
  "tagPrefixes": []
 },
 {
  "id": "contacts",
  "name": "Outlook Contacts",
  "summary": "Contacts, contact folders, and people suggestions.",
  "audience": "productivity",
  "scopes": [
   "Contacts.ReadWrite",
   "People.Read.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/contacts",
   "/me/contactFolders",
   "/me/people",
   "/users/{user-id}/contacts",
   "/users/{user-id}/contactFolders",
   "/users/{user-id}/people"
  ],
  "tagPrefixes": []
 },
 {
  "id": "tasks",
  "name": "To Do Tasks",
  "summary": "Task lists, tasks, and checklist items.",
  "audience": "productivity",
  "scopes": [
   "Tasks.ReadWrite"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/todo",
   "/users/{user-id}/todo"
  ],
  "tagPrefixes": []
 },
 {
  "id": "planner",
  "name": "Planner",
  "summary": "Plans, buckets, tasks, assignments, and Planner user data.",
  "audience": "productivity",
  "scopes": [
   "Tasks.ReadWrite"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/planner",
   "/me/planner",
   "/users/{user-id}/planner",
   "/groups/{group-id}/planner"
  ],
  "tagPrefixes": []
 },
 {
  "id": "files",
  "name": "OneDrive Files",
  "summary": "Drives, files, folders, sharing links, and permissions.",
  "audience": "files-content",
  "scopes": [
   "Files.ReadWrite.All",
   "Sites.ReadWrite.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/drive",
   "/me/drives",
   "/me/followedSites",
   "/users/{user-id}/drive",
   "/users/{user-id}/drives",
   "/groups/{group-id}/drive",
   "/groups/{group-id}/drives",
   "/drives",
   "/shares"
  ],
  "tagPrefixes": []
 },
 {
  "id": "excel",
  "name": "Excel Workbooks",
  "summary": "Workbook tables, worksheets, ranges, charts, and sessions.",
  "audience": "files-content",
  "scopes": [
   "Files.ReadWrite.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/drive/items/{driveItem-id}/workbook",
   "/users/{user-id}/drive/items/{driveItem-id}/workbook",
   "/groups/{group-id}/drive/items/{driveItem-id}/workbook",
   "/drives/{drive-id}/items/{driveItem-id}/workbook"
  ],
  "tagPrefixes": []
 },
 {
  "id": "sites",
  "name": "SharePoint Sites",
  "summary": "Sites, lists, pages, columns, content types, and stores.",
  "audience": "files-content",
  "scopes": [
   "Sites.ReadWrite.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/sites"
  ],
  "tagPrefixes": []
 },
 {
  "id": "onenote",
  "name": "OneNote",
  "summary": "Notebooks, sections, pages, and page content.",
  "audience": "files-content",
  "scopes": [
   "Notes.ReadWrite"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/onenote",
   "/users/{user-id}/onenote",
   "/groups/{group-id}/onenote",
   "/sites/{site-id}/onenote"
  ],
  "tagPrefixes": []
 },
 {
  "id": "teams-chat",
  "name": "Teams Chats",
  "summary": "Chats, chat messages, installed apps, and members.",
  "audience": "collaboration",
  "scopes": [
   "Chat.ReadWrite"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/chats",
   "/chats"
  ],
  "tagPrefixes": []
 },
 {
  "id": "teams-channels",
  "name": "Teams Channels",
  "summary": "Teams, channels, channel messages, replies, and joined teams.",
  "audience": "collaboration",
  "scopes": [
   "Team.ReadBasic.All",
   "Channel.ReadBasic.All",
   "ChannelMessage.Read.All",
   "ChannelMessage.Send"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/me/joinedTeams",
   "/groups/{group-id}/team",
   "/teams",
   "/teamwork",
   "/teamsTemplates"
  ],
  "tagPrefixes": []
 },
 {
  "id": "meetings-calls",
  "name": "Meetings and Calls",
  "summary": "Online meetings, calls, call records, and communications APIs.",
  "audience": "collaboration",
  "scopes": [
   "OnlineMeetings.ReadWrite"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/communications",
   "/me/onlineMeetings",
   "/users/{user-id}/onlineMeetings"
  ],
  "tagPrefixes": []
 },
 {
  "id": "users",
  "name": "Users",
  "summary": "User objects plus user-scoped Graph operations.",
  "audience": "directory-identity",
  "scopes": [
   "User.ReadWrite.All",
   "Directory.Read.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/users",
   "/users(userPrincipalName='{userPrincipalName}')"
  ],
  "tagPrefixes": []
 },
 {
  "id": "groups",
  "name": "Groups",
  "summary": "Groups, settings, lifecycle policies, and group-scoped operations.",
  "audience": "directory-identity",
  "scopes": [
   "Group.ReadWrite.All",
   "Directory.Read.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/groups",
   "/groups(uniqueName='{uniqueName}')",
   "/groupSettings",
   "/groupSettingTemplates",
   "/groupLifecyclePolicies"
  ],
  "tagPrefixes": []
 },
 {
  "id": "directory",
  "name": "Directory",
  "summary": "Directory roles, objects, contacts, contracts, and invitations.",
  "audience": "directory-identity",
  "scopes": [
   "Directory.Read.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/contacts",
   "/contracts",
   "/directory",
   "/directoryObjects",
   "/directoryRoles",
   "/directoryRoles(roleTemplateId='{roleTemplateId}')",
   "/directoryRoleTemplates",
   "/invitations",
   "/scopedRoleMemberships"
  ],
  "tagPrefixes": []
 },
 {
  "id": "applications",
  "name": "Applications",
  "summary": "Applications, service principals, app templates, catalogs, and grants.",
  "audience": "directory-identity",
  "scopes": [
   "Application.ReadWrite.All",
   "AppRoleAssignment.ReadWrite.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/applications",
   "/applications(appId='{appId}')",
   "/applications(uniqueName='{uniqueName}')",
   "/applicationTemplates",
   "/appCatalogs",
   "/oauth2PermissionGrants",
   "/permissionGrants",
   "/servicePrincipals",
   "/servicePrincipals(appId='{appId}')"
  ],
  "tagPrefixes": []
 },
 {
  "id": "identity",
  "name": "Identity and Governance",
  "summary": "Identity, governance, policies, access reviews, roles, and providers.",
  "audience": "directory-identity",
  "scopes": [
   "Policy.ReadWrite.ConditionalAccess",
   "RoleManagement.Read.Directory"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/agreementAcceptances",
   "/agreements",
   "/authenticationMethodConfigurations",
   "/authenticationMethodsPolicy",
   "/certificateBasedAuthConfiguration",
   "/identity",
   "/identityGovernance",
   "/identityProviders",
   "/identityProtection",
   "/policies",
   "/roleManagement"
  ],
  "tagPrefixes": []
 },
 {
  "id": "admin-reports",
  "name": "Admin and Reports",
  "summary": "Admin centers, audit logs, domains, reports, organization, and tenants.",
  "audience": "admin-security",
  "scopes": [
   "AuditLog.Read.All",
   "Reports.Read.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/admin",
   "/auditLogs",
   "/domains",
   "/domainDnsRecords",
   "/organization",
   "/reports",
   "/subscribedSkus",
   "/tenantRelationships"
  ],
  "tagPrefixes": []
 },
 {
  "id": "security-compliance",
  "name": "Security and Compliance",
  "summary": "Security, compliance, privacy, information protection, and data policy.",
  "audience": "admin-security",
  "scopes": [
   "SecurityEvents.Read.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/compliance",
   "/dataPolicyOperations",
   "/informationProtection",
   "/privacy",
   "/security"
  ],
  "tagPrefixes": []
 },
 {
  "id": "devices",
  "name": "Devices and Intune",
  "summary": "Devices, device management, Intune apps, managed devices, and policies.",
  "audience": "admin-security",
  "scopes": [
   "DeviceManagementApps.ReadWrite.All",
   "DeviceManagementManagedDevices.ReadWrite.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/devices",
   "/devices(deviceId='{deviceId}')",
   "/deviceAppManagement",
   "/deviceManagement"
  ],
  "tagPrefixes": []
 },
 {
  "id": "education",
  "name": "Education",
  "summary": "Classes, schools, education users, assignments, and reports.",
  "audience": "admin-security",
  "scopes": [],
  "exactPaths": [],
  "pathPrefixes": [
   "/education"
  ],
  "tagPrefixes": []
 },
 {
  "id": "search",
  "name": "Microsoft Search",
  "summary": "Search across Microsoft Graph content connectors.",
  "audience": "platform-business",
  "scopes": [
   "ExternalItem.Read.All",
   "Acronym.Read.All",
   "Bookmark.Read.All",
   "QnA.Read.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/search"
  ],
  "tagPrefixes": []
 },
 {
  "id": "external-connections",
  "name": "External Connections",
  "summary": "External connections, schemas, items, and content connectors.",
  "audience": "platform-business",
  "scopes": [
   "ExternalConnection.ReadWrite.OwnedBy",
   "ExternalItem.ReadWrite.OwnedBy"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/connections",
   "/external"
  ],
  "tagPrefixes": []
 },
 {
  "id": "solutions",
  "name": "Solutions and Employee Experience",
  "summary": "Bookings, virtual events, backup, employee experience, and Copilot.",
  "audience": "platform-business",
  "scopes": [],
  "exactPaths": [],
  "pathPrefixes": [
   "/copilot",
   "/employeeExperience",
   "/solutions"
  ],
  "tagPrefixes": []
 },
 {
  "id": "platform-services",
  "name": "Platform Services",
  "summary": "Places, print, storage, subscriptions, functions, filters, and extensions.",
  "audience": "platform-business",
  "scopes": [
   "Place.Read.All",
   "Printer.ReadWrite.All"
  ],
  "exactPaths": [],
  "pathPrefixes": [
   "/filterOperators",
   "/functions",
   "/places",
   "/print",
   "/schemaExtensions",
   "/storage",
   "/subscriptions"
  ],
  "tagPrefixes": []
 }
])catalogue";
  // The view covers static storage, so it stays valid for the life of the program and callers
  // needn't copy it. It starts at the opening bracket and ends at the closing one, because the raw
  // string begins and ends right beside them. The eight keys are present in each entry even when
  // their list is empty: tagPrefixes is empty throughout, exactPaths is filled only for profile,
  // and education and solutions name no scopes. A reader has to accept empty lists, and an entry
  // without scopes can't be taken for a broken one.
  return kText;
}

// Gives the Google counterpart of the Graph array. An entry carries no paths; it names the
// service's discovery document in descriptionUrl, and the operations are described there. Scopes
// are written as full scope URLs here, whereas the Graph entries use short permission names such
// as "Mail.Send", so the two kinds of scope can't be mixed in one request. OAuth scopes are
// compared as exact text, which makes letter case and a trailing slash, as on the first Gmail
// scope, part of the value.
std::string_view google_service_catalogue() {
  // The audience tells what sort of account a service needs. It is "user" for all but three
  // entries: google-keep has "delegation", and google-admin-directory and google-admin-reports
  // have "admin", with a setupHint that says what is required. The description addresses come in
  // two forms, a shared discovery host with the API and version in the path, and the service's own
  // host with the version in the query, so a version can't be read from a fixed position. The id
  // isn't the API's name either: google-apps-script is described under "script".
  static constexpr std::string_view kText =
R"catalogue([
 {
  "id": "google-calendar",
  "name": "Google Calendar",
  "summary": "Calendars, events, ACLs, and scheduling.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/calendar/v3/rest",
  "scopes": [
   "https://www.googleapis.com/auth/calendar"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-meet",
  "name": "Google Meet",
  "summary": "Meeting spaces, conference records, participants, recordings, and transcripts.",
  "descriptionUrl": "https://meet.googleapis.com/$discovery/rest?version=v2",
  "scopes": [
   "https://www.googleapis.com/auth/meetings.space.created",
   "https://www.googleapis.com/auth/meetings.space.readonly",
   "https://www.googleapis.com/auth/meetings.space.settings"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-gmail",
  "name": "Gmail",
  "summary": "Messages, threads, labels, and drafts.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/gmail/v1/rest",
  "scopes": [
   "https://mail.google.com/",
   "https://www.googleapis.com/auth/gmail.settings.basic"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-sheets",
  "name": "Google Sheets",
  "summary": "Spreadsheets, values, ranges, and formatting.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/sheets/v4/rest",
  "scopes": [
   "https://www.googleapis.com/auth/spreadsheets",
   "https://www.googleapis.com/auth/drive.file"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-drive",
  "name": "Google Drive",
  "summary": "Files, folders, permissions, and shared drives.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/drive/v3/rest",
  "scopes": [
   "https://www.googleapis.com/auth/drive"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-docs",
  "name": "Google Docs",
  "summary": "Documents, structural edits, and formatting.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/docs/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/documents"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-slides",
  "name": "Google Slides",
  "summary": "Presentations, slides, page elements, and deck updates.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/slides/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/presentations"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-forms",
  "name": "Google Forms",
  "summary": "Forms, questions, responses, and quizzes.",
  "descriptionUrl": "https://forms.googleapis.com/$discovery/rest?version=v1",
  "scopes": [
   "https://www.googleapis.com/auth/forms.body",
   "https://www.googleapis.com/auth/forms.responses.readonly"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-tasks",
  "name": "Google Tasks",
  "summary": "Task lists, task items, notes, and due dates.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/tasks/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/tasks"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-people",
  "name": "Google People",
  "summary": "Contacts, profiles, directory people, and contact groups.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/people/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/contacts",
   "https://www.googleapis.com/auth/contacts.other.readonly",
   "https://www.googleapis.com/auth/directory.readonly",
   "https://www.googleapis.com/auth/user.addresses.read",
   "https://www.googleapis.com/auth/user.birthday.read",
   "https://www.googleapis.com/auth/user.emails.read",
   "https://www.googleapis.com/auth/user.gender.read",
   "https://www.googleapis.com/auth/user.organization.read",
   "https://www.googleapis.com/auth/user.phonenumbers.read"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-photos-library",
  "name": "Google Photos Library",
  "summary": "Albums, uploads, and app-created media through Google Photos.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/photoslibrary/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/photoslibrary.appendonly",
   "https://www.googleapis.com/auth/photoslibrary.edit.appcreateddata",
   "https://www.googleapis.com/auth/photoslibrary.readonly.appcreateddata"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 },
 {
  "id": "google-photos-picker",
  "name": "Google Photos Picker",
  "summary": "Picker sessions and user-selected Google Photos media items.",
  "descriptionUrl": "https://photospicker.googleapis.com/$discovery/rest?version=v1",
  "scopes": [
   "https://www.googleapis.com/auth/photospicker.mediaitems.readonly"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 },
 {
  "id": "google-chat",
  "name": "Google Chat",
  "summary": "Spaces, messages, members, reactions, and chat workflows.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/chat/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/chat.spaces",
   "https://www.googleapis.com/auth/chat.memberships",
   "https://www.googleapis.com/auth/chat.messages",
   "https://www.googleapis.com/auth/chat.customemojis",
   "https://www.googleapis.com/auth/chat.delete",
   "https://www.googleapis.com/auth/chat.users.readstate",
   "https://www.googleapis.com/auth/chat.users.spacesettings",
   "https://www.googleapis.com/auth/chat.users.sections",
   "https://www.googleapis.com/auth/chat.users.availability"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 },
 {
  "id": "google-keep",
  "name": "Google Keep",
  "summary": "Create, list, delete, and share notes; download attachments.",
  "descriptionUrl": "https://keep.googleapis.com/$discovery/rest?version=v1",
  "scopes": [
   "https://www.googleapis.com/auth/keep"
  ],
  "audience": "delegation",
  "setupHint": "Requires Workspace domain-wide delegation; ordinary browser user consent is unsupported. Configure an enterprise access token."
 },
 {
  "id": "google-youtube-data",
  "name": "YouTube Data",
  "summary": "Channels, playlists, videos, comments, and uploads.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/youtube/v3/rest",
  "scopes": [
   "https://www.googleapis.com/auth/youtube.force-ssl",
   "https://www.googleapis.com/auth/youtube.channel-memberships.creator"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 },
 {
  "id": "google-search-console",
  "name": "Google Search Console",
  "summary": "Sites, sitemaps, URL inspection, and search performance.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/searchconsole/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/webmasters"
  ],
  "audience": "user",
  "setupHint": "Enable this API in your Google Cloud project and configure a desktop OAuth client."
 },
 {
  "id": "google-classroom",
  "name": "Google Classroom",
  "summary": "Courses, rosters, coursework, and grading.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/classroom/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/classroom.announcements",
   "https://www.googleapis.com/auth/classroom.courses",
   "https://www.googleapis.com/auth/classroom.coursework.me",
   "https://www.googleapis.com/auth/classroom.coursework.students",
   "https://www.googleapis.com/auth/classroom.courseworkmaterials",
   "https://www.googleapis.com/auth/classroom.guardianlinks.me.readonly",
   "https://www.googleapis.com/auth/classroom.guardianlinks.students.readonly",
   "https://www.googleapis.com/auth/classroom.profile.emails",
   "https://www.googleapis.com/auth/classroom.profile.photos",
   "https://www.googleapis.com/auth/classroom.rosters",
   "https://www.googleapis.com/auth/classroom.topics"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 },
 {
  "id": "google-admin-directory",
  "name": "Google Admin Directory",
  "summary": "Users, groups, org units, roles, and domain resources.",
  "descriptionUrl": "https://admin.googleapis.com/$discovery/rest?version=directory_v1",
  "scopes": [
   "https://www.googleapis.com/auth/admin.chrome.printers",
   "https://www.googleapis.com/auth/admin.directory.customer",
   "https://www.googleapis.com/auth/admin.directory.device.chromeos",
   "https://www.googleapis.com/auth/admin.directory.device.mobile",
   "https://www.googleapis.com/auth/admin.directory.domain",
   "https://www.googleapis.com/auth/admin.directory.group",
   "https://www.googleapis.com/auth/admin.directory.orgunit",
   "https://www.googleapis.com/auth/admin.directory.resource.calendar",
   "https://www.googleapis.com/auth/admin.directory.rolemanagement",
   "https://www.googleapis.com/auth/admin.directory.user",
   "https://www.googleapis.com/auth/admin.directory.user.security",
   "https://www.googleapis.com/auth/admin.directory.userschema"
  ],
  "audience": "admin",
  "setupHint": "Requires a Workspace administrator and appropriate domain permissions."
 },
 {
  "id": "google-admin-reports",
  "name": "Google Admin Reports",
  "summary": "Audit events, usage reports, and admin activity logs.",
  "descriptionUrl": "https://admin.googleapis.com/$discovery/rest?version=reports_v1",
  "scopes": [
   "https://www.googleapis.com/auth/admin.reports.audit.readonly",
   "https://www.googleapis.com/auth/admin.reports.usage.readonly"
  ],
  "audience": "admin",
  "setupHint": "Requires a Workspace administrator and appropriate domain permissions."
 },
 {
  "id": "google-apps-script",
  "name": "Google Apps Script",
  "summary": "Projects, deployments, versions, processes, and metrics.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/script/v1/rest",
  "scopes": [
   "https://www.googleapis.com/auth/script.projects",
   "https://www.googleapis.com/auth/script.deployments",
   "https://www.googleapis.com/auth/script.processes",
   "https://www.googleapis.com/auth/script.metrics"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 },
 {
  "id": "google-bigquery",
  "name": "Google BigQuery",
  "summary": "Datasets, tables, jobs, and analytical queries.",
  "descriptionUrl": "https://www.googleapis.com/discovery/v1/apis/bigquery/v2/rest",
  "scopes": [
   "https://www.googleapis.com/auth/bigquery"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 },
 {
  "id": "google-cloud-resource-manager",
  "name": "Google Cloud Resource Manager",
  "summary": "Projects, folders, organizations, and IAM hierarchy.",
  "descriptionUrl": "https://cloudresourcemanager.googleapis.com/$discovery/rest?version=v3",
  "scopes": [
   "https://www.googleapis.com/auth/cloud-platform"
  ],
  "audience": "user",
  "setupHint": "Review service-specific API enablement and account permissions."
 }
])catalogue";
  // As with the Graph text, the view refers to a literal with static storage and never dangles.
  // Its length comes from the literal at compile time, so a call costs no scan or allocation.
  // Scope lists are never empty in this array, but their length varies from one entry to the next:
  // google-calendar has a single scope and google-admin-directory has twelve.
  return kText;
}

}  // namespace qv::connectors
