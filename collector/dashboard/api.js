// The collector's API as the page asks it: GET /api/v1/<question>, with the bearer token kept for
// this tab (sessionStorage) once the reader gave it, because the collector answered 401.

const tokenKey = 'kivcollect.apiToken';

// The collector wants a token (none was sent) or did not take the one sent.
export class SignInNeeded extends Error {
    constructor(tokenSent) {
        super(tokenSent ? 'the collector did not accept the token' : 'the collector needs a token');
        this.tokenSent = tokenSent;
    }
}

// Any other answer than 200, with the collector's one-line reason.
export class ApiError extends Error {
    constructor(question, status, reason) {
        super(`${question}: ${status} ${reason}`);
        this.status = status;
        this.reason = reason;
    }
}

export function token() {
    return sessionStorage.getItem(tokenKey) || '';
}

export function keepToken(value) {
    sessionStorage.setItem(tokenKey, value);
}

export function forgetToken() {
    sessionStorage.removeItem(tokenKey);
}

export async function ask(question, parameters = {}, signal = undefined) {
    // Relative to the page, which is the collector's root.
    const url = new URL('api/v1/' + question, document.baseURI);
    for (const [name, value] of Object.entries(parameters))
        url.searchParams.set(name, value);
    const headers = {Accept: 'application/json'};
    const given = token();
    if (given)
        headers.Authorization = 'Bearer ' + given;
    const response = await fetch(url, {headers, signal, cache: 'no-store', credentials: 'omit'});
    if (response.status === 401)
        throw new SignInNeeded(given !== '');
    if (!response.ok)
        throw new ApiError(question, response.status, (await response.text()).trim());
    return response.json();
}
