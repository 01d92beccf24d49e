/*
 * Assembles the driver's configuration schema as JSON text and holds the two default scripts
 * embedded in it. Small builder functions each return one fragment, BuildSchema joins them,
 * escapes the dumped text and wraps it in parentheses, and Schema keeps the result for later
 * calls. The JSON type is the ordered one, so keys come out in the order they are written here and
 * moving an entry changes the text.
 */
#include "internal/service/schema.h"

#include <nlohmann/json.hpp>

namespace trel::internal::service {
namespace {

using Json = nlohmann::ordered_json;

// Everything between the raw-string delimiters, comments included, is the text a new table is
// offered. The returned object has to match what ReadResponse reads. For ?deviceId=dev1 with the
// body {"time": 1700000000000, "payload": {"temperature": 21.5}} it gives one result element with
// id dev1, that time and one value. The headers show both accepted forms, a string and a list of
// strings.
constexpr std::string_view kDefaultParseScript = R"js(/**
 * 数据处理脚本
 *
 * 每收到一个请求调用一次 handler, 返回 HTTP 响应和设备数据.
 *
 * @param {Object} context 设备表的数据上下文, 同一设备表的所有脚本共享:
 *        put(key, value), get(key), containsKey(key), remove(key), getAndRemove(key),
 *        reportCommand(serialNo, table, state, result)
 * @param {Object} request 请求信息:
 *        url           {string}   请求地址, 例如 /trelmovan-ingestor/device/realtime?deviceId=dev1
 *        method        {string}   请求方式, 例如 POST
 *        remoteAddr    {string}   客户端地址, 例如 192.168.1.10:52314
 *        path          {string}   请求路径, 例如 /trelmovan-ingestor/device/realtime
 *        headers       {Object}   请求头, 值为字符串数组, 例如 {"Content-Type": ["application/json"]}
 *        pathVariables {Object}   路径变量, 例如路径 /device/{id} 的 {"id": "dev1"}
 *        query         {Object}   查询参数, 值为字符串数组, 例如 {"deviceId": ["dev1"]}
 *        rawQuery      {string}   原始查询字符串, 例如 deviceId=dev1
 *        cookies       {Object}   Cookie, 例如 {"session": "abc"}
 *        body          {string}   请求体
 * @returns {Object} 响应信息和设备数据
 */
function handler(context, request) {
  // 请求体示例: {"time": 1700000000000, "payload": {"temperature": 21.5}}
  var body = request.body ? JSON.parse(request.body) : {};
  // 设备自定义标识取自查询参数 deviceId, 例如 ?deviceId=dev1&type=realtime
  var ids = request.query.deviceId;
  var deviceId = ids && ids.length > 0 ? ids[0] : '';

  return {
    // 必填, HTTP 响应码
    statusCode: 200,
    // 选填, 响应体, 可以是字符串或对象
    message: 'ok',
    // 选填, 响应头, 值可以是字符串或字符串数组
    headers: {
      'Content-Type': 'text/plain; charset=utf-8',
      'X-Trelmovan-Device': [deviceId, 'ok']
    },
    // 选填, 必须是数组, 每个元素是一个设备的数据
    result: [
      {
        // 必填, 设备自定义标识
        id: deviceId,
        // 选填, 数据时间戳(毫秒), 不填时使用当前时间
        time: body.time,
        // 必填, 数据点标识和值
        values: body.payload
      }
    ]
  };
}
)js";

// Two entry points share this text: handler describes the outbound request, and callback turns its
// response into a command state. A status from 200 to 299 gives success with the body as the
// result; a 404 gives failure with "HTTP 404: " before the body.
constexpr std::string_view kDefaultCommandScript = R"js(/**
 * 指令处理脚本
 *
 * 平台下发指令时调用 handler, 返回要发送的 HTTP 请求.
 *
 * @param {Object} context  设备表的数据上下文, 同一设备表的所有脚本共享
 * @param {string} serialNo 指令流水号
 * @param {string} table    设备表标识
 * @param {string} deviceId 设备自定义标识
 * @param {Object} command  指令内容: name, showName, ops, params
 * @returns {Object} 请求描述:
 *        url     {string}  请求地址
 *        method  {string}  请求方式: GET, POST, PUT, PATCH
 *        headers {Object}  请求头, 值可以是字符串或字符串数组
 *        options {Object}  timeout: 超时时间(毫秒), 默认 15000
 *        body    {any}     请求体, 非 form 请求时以 JSON 发送
 *        form    {boolean} 是否以 form 发送 body
 */
function handler(context, serialNo, table, deviceId, command) {
  var params = command.params || {};
  return {
    url: 'http://192.168.1.100:8080/api/devices/' + deviceId + '/commands?serialNo=' + serialNo,
    method: 'POST',
    headers: {
      'Content-Type': 'application/json'
    },
    options: {
      timeout: 15000
    },
    body: {
      serialNo: serialNo,
      name: command.name,
      switch: params.switch,
      value: params.value
    }
  };
}

/**
 * 指令结果处理 (可选)
 *
 * 请求完成后调用, 根据响应给出指令执行结果.
 *
 * @param {Object} context  设备表的数据上下文
 * @param {string} serialNo 指令流水号
 * @param {string} table    设备表标识
 * @param {string} deviceId 设备标识
 * @param {Object} command  指令内容
 * @param {Object} response 响应: statusCode {number}, headers {Object}, body {string}
 * @returns {Object} state: 'success', 'failure' 或 'pending'; result: 结果说明
 */
function callback(context, serialNo, table, deviceId, command, response) {
  if (response.statusCode >= 200 && response.statusCode < 300) {
    return { state: 'success', result: response.body };
  }
  return { state: 'failure', result: 'HTTP ' + response.statusCode + ': ' + response.body };
}
)js";

// A brace list whose entries are all pairs starting with a string becomes a JSON object, which the
// builders below rely on too. The title is copied into the JSON value, so the view need not
// outlive the call.
Json StringProp(std::string_view title) { return Json{{"type", "string"}, {"title", title}}; }

// Used for both the model and the device section, so a change here shows in both. A tag must have
// an id and a name; the unit may be left out.
Json TagsSchema() {
  return Json{{"type", "array"},
              {"title", "数据点"},
              {"items",
               {{"type", "object"},
                {"properties", {{"id", StringProp("标识")}, {"name", StringProp("名称")}, {"unit", StringProp("单位")}}},
                {"required", Json::array({"id", "name"})}}}};
}

// The flag only decides whether each item carries its own "required" key: the model section is
// built without it, the device section with it.
Json CommandsSchema(bool with_required) {
  Json items{{"type", "object"},
             {"properties",
              {{"name", StringProp("name")},
               {"form", {{"type", "array"}, {"title", "表单项"}, {"items", Json::object()}}},
               {"ops",
                {{"type", "array"},
                 {"title", "指令"},
                 {"items", {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}}}}}}};
  // Appended after "properties" because of the ordered type. The list is empty, so it demands no
  // field and changes the text only.
  if (with_required) items["required"] = Json::array();
  return Json{{"type", "array"}, {"title", "命令"}, {"items", std::move(items)}};
}

// Describes a table's own settings. Besides JSON Schema keywords the entries carry others, such as
// fieldType, selectType and defaultScript, which a standard validator does not know.
Json ModelSettingsSchema() {
  // One list feeds both enum1 and enum_title1, so each choice is shown under the same text as its
  // value, and the two cannot drift apart.
  Json methods = Json::array({"GET", "POST", "PUT"});
  Json props{
      {"path",
       {{"type", "string"}, {"title", "请求路径"}, {"description", "路径必须以 '/' 开头, 例如: /device/realtime"}}},
      {"isPrefix",
       {{"type", "boolean"},
        {"title", "前缀匹配"},
        {"description",
         "开启后按前缀匹配请求路径. 例如路径为 '/demo' 时, '/demo/1', '/demo/a', '/demo/a/1' 也由本设备表处理; "
         "'/demo' 可以匹配 '/demo/', 但 '/demo/' 不能匹配 '/demo'"}}},
      {"stripPrefix",
       {{"type", "boolean"},
        {"title", "是否注册不带前缀的请求路径"},
        {"description",
         "开启后请求路径同时注册带前缀 '/trelmovan-ingestor' 和不带前缀的两个地址. 例如路径为 '/demo' 时, "
         "'/trelmovan-ingestor/demo' 和 '/demo' 都可以访问"}}},
      {"method",
       {{"type", "array"},
        {"title", "请求方式"},
        {"description", "不选择时支持 'GET', 'POST', 'PUT' 请求方式"},
        {"selectType", "multiple"},
        {"selectFace", "flatten"},
        {"enum1", methods},
        {"enum_title1", methods},
        {"items", Json::object()}}},
      {"parseHandler",
       {{"type", "string"},
        {"title", "数据处理脚本"},
        {"fieldType", "deviceScriptEdit"},
        {"description", "处理客户端接收到的完整数据包. 函数名必须为 'handler'"},
        {"defaultScript", kDefaultParseScript}}},
      {"commandHandler",
       {{"type", "string"},
        {"title", "指令处理脚本"},
        {"fieldType", "deviceScriptEdit"},
        {"description", "将指令内容转换为字节数组. 函数名必须为 'handler'"},
        {"defaultScript", kDefaultCommandScript}}},
      {"network",
       {{"type", "object"},
        {"title", "通讯监控参数"},
        {"properties",
         {{"timeout",
           {{"type", "number"},
            {"title", "通讯超时时间(s)"},
            {"description", "超过该时间没有上传任何数据时, 设备判定为通讯故障. 默认为采集周期的 3 倍"}}}}}}}};
  // The path and both scripts are mandatory; method, the prefix switches and network may be left
  // out.
  return Json{{"type", "object"},
              {"title", "模型配置"},
              {"properties", std::move(props)},
              {"required", Json::array({"path", "parseHandler", "commandHandler"})}};
}

std::string BuildSchema() {
  // Brace depth matters: a single-member object needs the double braces seen around "settings" and
  // "customID", since one pair alone would be read as a two-element array. Empty objects are
  // spelled Json::object() so their type does not depend on how an empty list is read.
  Json doc{
      {"title", "Trelmovan-Ingest"},
      {"key", "trelmovan-ingestor"},
      {"driver", {{"properties", Json::object()}}},
      {"model",
       {{"properties",
         {{"settings", ModelSettingsSchema()}, {"tags", TagsSchema()}, {"commands", CommandsSchema(false)}}}}},
      {"device",
       {{"properties",
         {{"settings",
           {{"type", "object"},
            {"title", "设备配置"},
            {"properties", {{"customID", StringProp("设备标识")}}}}},
          {"tags", TagsSchema()},
          {"commands", CommandsSchema(true)}}}}},
  };
  std::string text = doc.dump(1, '\t');
  // HTML-safe escaping of the JSON text, as the platform's JSON writers do;
  // these characters only occur inside strings.
  std::string out = "(";
  // The 64 extra bytes are only a head start: each escape turns one byte into six, and the string
  // grows when they run out.
  out.reserve(text.size() + 64);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  // Closes the parenthesis that out started with; a strict JSON parser needs both removed first.
  out += ')';
  return out;
}

}  // namespace

const std::string& Schema() {
  // Threads that arrive during the first call wait for it to finish. If building throws, nothing
  // is kept and the next call tries again.
  static const std::string schema = BuildSchema();
  return schema;
}

// Both views point at constants with static storage, so they stay valid throughout the program.
// They give the script as written, without the escaping it has inside Schema.
std::string_view DefaultParseScript() { return kDefaultParseScript; }
std::string_view DefaultCommandScript() { return kDefaultCommandScript; }

}  // namespace trel::internal::service
