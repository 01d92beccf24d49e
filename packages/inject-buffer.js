// Gives bundled code that expects Node's global `Buffer` the browser port.
export { Buffer } from 'buffer';
